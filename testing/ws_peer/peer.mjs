// A WebSocket server built on npm `ws`, a widely used implementation, for the client's
// tests: what our client does is checked against a peer that is not our own fake.
//
// Start: /usr/bin/node testing/ws_peer/peer.mjs. It prints "PORT <n>" once it listens on
// 127.0.0.1 and exits when its standard input ends. What a connection gets depends on the
// path of its upgrade request:
//
//   /echo                 every message is sent back as it came (text or binary)
//   /close?code=&reason=  a "hello" message, then a close with that code and reason
//   /abort                a "hello" message, then a TCP reset
//   /big?bytes=N          one text message of N bytes
//   /bad-rsv              one raw text frame with the RSV2 bit set
//   /masked               one raw text frame masked, as only clients may send
//   /extension            a 101 answer that names permessage-deflate, never offered
//   /record               "report" is answered with {"keys": every Sec-WebSocket-Key seen
//                         so far, "masks": the masking key of every frame this connection
//                         sent}
//
// With "deaf=1" in the query the server reads nothing more once it has sent what the mode
// sends, so the client's close frame goes unanswered and the connection stays open.
import crypto from 'node:crypto';
import http from 'node:http';
import { WebSocketServer } from 'ws';

const keys = [];

// The masking keys of the frames a client sends, read off the raw bytes.
function maskTap(socket, masks) {
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      const need = at + (masked ? 4 : 0) + len;
      if (buf.length < need) return;
      if (masked) masks.push(buf.subarray(at, at + 4).toString('hex'));
      buf = buf.subarray(need);
    }
  });
}

// A server-to-client text frame, unmasked, with the given first byte.
function rawFrame(first, text, mask) {
  const payload = Buffer.from(text);
  const head = Buffer.from([first, payload.length | (mask ? 0x80 : 0)]);
  if (!mask) return Buffer.concat([head, payload]);
  const key = crypto.randomBytes(4);
  const body = Buffer.from(payload.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([head, key, body]);
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  const deaf = url.searchParams.get('deaf') === '1';
  keys.push(req.headers['sec-websocket-key']);
  if (url.pathname === '/extension') {
    const accept = crypto
      .createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n`);
    return;
  }
  const masks = [];
  if (url.pathname === '/record') maskTap(socket, masks);
  wss.handleUpgrade(req, socket, head, (ws) => {
    const goDeaf = () => {
      if (deaf) socket.pause();
    };
    switch (url.pathname) {
      case '/echo':
        ws.on('message', (data, binary) => ws.send(data, { binary }));
        break;
      case '/close':
        ws.send('hello');
        ws.close(Number(url.searchParams.get('code') || 1000), url.searchParams.get('reason') || '');
        break;
      case '/abort':
        ws.send('hello', () => socket.resetAndDestroy());
        break;
      case '/big':
        ws.send('x'.repeat(Number(url.searchParams.get('bytes'))), goDeaf);
        break;
      case '/bad-rsv':
        socket.write(rawFrame(0xa1, 'rsv2'), goDeaf);
        break;
      case '/masked':
        socket.write(rawFrame(0x81, 'masked', true), goDeaf);
        break;
      case '/record':
        ws.on('message', (data) => {
          if (data.toString() === 'report') ws.send(JSON.stringify({ keys, masks }));
        });
        break;
      default:
        ws.close(4404, 'no such mode');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
