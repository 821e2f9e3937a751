// The delivery to the page: events and answers leave the outbox on the main loop, a state at
// most once a display frame and as what changed since the page's copy.
#include <cstdio>
#include <optional>
#include <utility>

#include "shell/shell_core.h"

namespace larkspan_shell {

namespace {

constexpr const char kDropped[] = "The command was dropped without an answer";

// How the main loop hands events and answers to the bridge script's dispatchers. The
// values travel as the function's arguments, never as script text.
// The dispatcher answers false for a delta it could not fill in (it has no copy to fill it from).
constexpr const char kEmitCall[] =
    "return window.__larkspanEmit ? window.__larkspanEmit(event, payload, delta === 1) : false;";
// The same with the page's own stage stamp first, when the shell stamps stages.
constexpr const char kStampedEmitCall[] =
    "if (window.__larkspanStageStamp) window.__larkspanStageStamp('page-enter', event);"
    "return window.__larkspanEmit ? window.__larkspanEmit(event, payload, delta === 1) : false;";
constexpr const char kAnswerCall[] = "if (window.__larkspanAnswer) window.__larkspanAnswer(id, ok, text);";

// A GVariant string that takes `text` over instead of copying it: GLib reads the bytes and
// their terminating NUL in place and frees the text with the value. `text` must come from
// valid_utf8.
GVariant* string_value(std::string text) {
  auto* owner = new std::string(std::move(text));
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owner->c_str(), owner->size() + 1, TRUE,
                                 [](gpointer p) { delete static_cast<std::string*>(p); }, owner);
}

using MainFn = std::function<void()>;

}  // namespace

void post_to_main(MainFn fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainFn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new MainFn(std::move(fn)), [](gpointer data) { delete static_cast<MainFn*>(data); });
}

std::string valid_utf8(std::string text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

void ShellCore::pump() {
  if (link->stamp) link->stamp("main-loop");
  if (!view || notice) {
    link->outbox.clear();
    taken.clear();
    return;
  }
  if (!frame_waits.empty() && link->outbox.holds_back_others()) end_frame_waits();
  for (OutItem& item : link->outbox.take_ready()) taken.push_back(std::move(item));
  while (!delta_on_its_way && !taken.empty()) {
    OutItem item = std::move(taken.front());
    taken.pop_front();
    deliver(std::move(item));
  }
}

void ShellCore::deliver(OutItem item, bool whole) {
  GVariantBuilder args;
  const bool event = item.kind == OutItem::Kind::Event;
  bool delta = false;
  if (event && item.gated && is_line_delta(item.text)) {
    PageCopy& copy = read_by_page[item.name];
    std::optional<LineEdit> edit = read_line_delta(item.text);
    const bool restart = edit && edit->base_lines == 0;  // a new stream, against nothing
    std::optional<std::string> held;  // what the page holds, where the delta was not made against it
    if (copy.page_holds && !whole) {
      if (!copy.page_on_stream && !copy.other.empty()) held = copy.other.whole();
      if (copy.page_on_stream && restart && !copy.stream.empty()) held = copy.stream.whole();
    }
    if (!edit || !copy.stream.apply(*edit)) {
      // Not made against the payload before it: nothing here can tell what it stands for, nor
      // what any delta behind it does, until a new stream begins.
      std::fprintf(stderr, "[shell] A delta of %s did not fit the payload before it: dropped\n",
                   item.name.c_str());
      copy.stream.clear();
      link->outbox.settled(item.name);
      // What was queued behind it waited for this settle, which no wake follows.
      post_to_main([weak = self] {
        if (auto core = weak.lock()) core->pump();
      });
      return;
    }
    if (copy.page_holds && copy.page_on_stream && !restart && !whole) {
      delta = true;
    } else {
      std::string now = copy.stream.whole();
      std::optional<std::string> changed = held ? line_delta(*held, now) : std::nullopt;
      delta = changed.has_value();
      item.text = changed ? std::move(*changed) : std::move(now);
    }
    copy.page_holds = copy.page_on_stream = true;
    copy.other.clear();
  } else if (event && item.gated && is_line_form(item.text)) {
    PageCopy& copy = read_by_page[item.name];
    std::optional<std::string> changed;
    if (copy.page_holds && !whole) {
      const LineDoc& held = copy.page_on_stream ? copy.stream : copy.other;
      if (!held.empty()) changed = line_delta(held.whole(), item.text);
    }
    copy.other.reset(item.text);
    copy.page_holds = true;
    copy.page_on_stream = false;
    if (changed) {
      item.text = std::move(*changed);
      delta = true;
    }
  } else if (event && item.gated) {
    read_by_page.erase(item.name);
  }
  if (delta) delta_on_its_way = true;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  if (event) {
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(item.name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", string_value(std::move(item.text)));
    g_variant_builder_add(&args, "{sv}", "delta", g_variant_new_int32(delta ? 1 : 0));
  } else {
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(item.name.c_str()));
    // WebKit passes no GVariant booleans to scripts: 1 or 0.
    g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_int32(item.ok ? 1 : 0));
    g_variant_builder_add(&args, "{sv}", "text", string_value(std::move(item.text)));
  }
  auto* settle =
      item.gated ? new Settle{self, std::move(item.name), delta, std::chrono::steady_clock::now()} : nullptr;
  if (link->stamp) link->stamp("webkit-call");
  const char* call = !event ? kAnswerCall : link->stamp ? kStampedEmitCall : kEmitCall;
  // WebKit takes no reference of ours to the arguments: a floating value handed to it
  // would never be freed, and with it each payload and WebKit's copy of it.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view, call, -1, arguments, nullptr, nullptr, nullptr,
                                                 settle ? on_delivered : nullptr, settle);
  g_variant_unref(arguments);
}

void ShellCore::settle_after_frame(std::string event, std::chrono::steady_clock::time_point sent) {
  const auto wait = sent + options.latest_only_interval - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    link->outbox.settled(event);
    pump();
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  using Settled = std::function<void()>;
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        (*static_cast<Settled*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Settled([weak = self, event] {
        if (auto core = weak.lock()) {
          core->frame_waits.erase(event);
          core->link->outbox.settled(event);
          core->pump();
        }
      }),
      [](gpointer data) { delete static_cast<Settled*>(data); });
  frame_waits[std::move(event)] = source;
}

void ShellCore::end_frame_waits() {
  for (const auto& [event, source] : frame_waits) {
    g_source_remove(source);
    link->outbox.settled(event);
  }
  frame_waits.clear();
}

void ShellCore::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
  GError* raw = nullptr;
  bool filled = false;
  {
    // Read and let go of at once: nothing of WebKit's script context is kept.
    auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
    filled = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  }
  GErrorPtr error(raw);  // a page gone or reloaded meanwhile: delivered as far as it can be
  auto core = settle->core.lock();
  if (!core) return;
  if (core->link->stamp) core->link->stamp("webkit-done");
  if (settle->delta) core->delta_on_its_way = false;
  if (settle->delta && !filled) {
    // Still on its way: the whole payload goes now, ahead of everything behind it.
    auto last = core->read_by_page.find(settle->event);
    if (last != core->read_by_page.end() && core->view) {
      PageCopy& copy = last->second;
      const bool on_stream = copy.page_on_stream;
      const LineDoc& held = on_stream ? copy.stream : copy.other;
      if (!held.empty()) {
        core->deliver(
            OutItem{.kind = OutItem::Kind::Event, .name = settle->event, .text = held.whole(), .gated = true}, true);
        if (on_stream) {  // sent whole, but the stream's all the same
          copy.page_on_stream = true;
          copy.other.clear();
        }
        core->pump();
        return;
      }
    }
  }
  if (error) {  // what the page holds is not known
    if (auto copy = core->read_by_page.find(settle->event); copy != core->read_by_page.end())
      copy->second.page_holds = false;
  }
  core->settle_after_frame(std::move(settle->event), settle->sent);
}

void PageLink::send(OutItem item) {
  if (!open) return;
  if (stamp) stamp("shell-post");
  if (outbox.push(std::move(item))) {
    post_to_main([core = core] {
      if (auto c = core.lock()) c->pump();
    });
  }
  if (!open) outbox.clear();  // the window went meanwhile
}

// ---- ShellHandle

bool ShellHandle::is_open() const { return link_ && link_->open; }

std::expected<void, std::string> ShellHandle::emit(std::string_view event, std::string payload_json) const {
  if (!is_open()) return std::unexpected(std::string("The window is closed"));
  link_->send(OutItem{.kind = OutItem::Kind::Event,
                      .name = valid_utf8(std::string(event)),
                      .text = valid_utf8(std::move(payload_json))});
  return {};
}

std::expected<void, std::string> ShellHandle::set_title(std::string title) const {
  if (!is_open()) return std::unexpected(std::string("The window is closed"));
  post_to_main([core = link_->core, title = valid_utf8(std::move(title))] {
    if (auto c = core.lock(); c && c->window) gtk_window_set_title(GTK_WINDOW(c->window), title.c_str());
  });
  return {};
}

std::expected<void, std::string> ShellHandle::close() const {
  if (!is_open()) return std::unexpected(std::string("The window is already closed"));
  post_to_main([core = link_->core] {
    if (auto c = core.lock(); c && c->window) gtk_widget_destroy(c->window);
  });
  return {};
}

// ---- Responder

Responder::Responder(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending_) send(false, kDropped);
    pending_ = std::move(other.pending_);
  }
  return *this;
}
Responder::~Responder() {
  if (pending_) send(false, kDropped);
}

void Responder::resolve(std::string json_text) { send(true, std::move(json_text)); }
void Responder::reject(std::string error_text) { send(false, std::move(error_text)); }

void Responder::send(bool ok, std::string text) {
  if (!pending_) return;
  std::unique_ptr<Pending> pending = std::move(pending_);
  pending->link->send(OutItem{.kind = OutItem::Kind::Answer,
                              .name = std::move(pending->id),
                              .text = valid_utf8(std::move(text)),
                              .ok = ok});
}

}  // namespace larkspan_shell
