// larkspan page script. It reaches the back end only through window.larkspan.invoke (a named
// command, answered by a promise) and window.larkspan.listen (named events). Every text that
// comes from the broker, the configuration or an error is put into the page as text, never as
// markup: broker errors carry server reply bodies, and this page places orders.
//
// The script is joined from the files that main.js.list names, in its order, into one scope.
// Each file is a room: its state is its own, inside its closure, and what another room needs
// of it goes through the few functions it answers. This file and format.js hold the shared,
// stateless helpers.
"use strict";

// ---------------------------------------------------------------------------------------------
// Bridge and small DOM helpers

function invoke(cmd, args) {
  try {
    return Promise.resolve(window.larkspan.invoke(cmd, args || {}));
  } catch (err) {
    return Promise.reject(err);
  }
}

function listen(event, handler) {
  return window.larkspan.listen(event, handler);
}

function $(id) {
  return document.getElementById(id);
}

// Takes the focus out of a part of the page that is being hidden: a hidden field that kept it
// would swallow every key as typing.
function blurInside(node) {
  if (node.contains(document.activeElement)) document.activeElement.blur();
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Text and class written only when they differ: an unchanged write still costs the engine a
// new style and layout pass.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, className) {
  if (node.className !== className) node.className = className;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// A row or cell with no class carries no class attribute, as one built afresh.
function setClassOrNone(node, className) {
  if (className === "") node.removeAttribute("class");
  else node.className = className;
}
