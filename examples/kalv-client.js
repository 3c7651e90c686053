// kalv-client.js: a small client for kalv, the local bridge to this machine's
// printers, scanners and devices. One ES module, no dependencies, no build
// step: copy it next to your page and import it.
//
//   import {connect} from "./kalv-client.js";
//   const kalv = await connect("wss://localhost:29443/");
//   const [list] = await kalv.request("printers_list");          // {result: [...]}
//   const job = kalv.printFiles({type: 1, name: "Office", paper: "US Letter"},  // as get_papers names it
//                               [{name: "report.pdf", bytes, options: {range: "1-2", sizing: 1}}]);
//   const result = await job.done;                               // result.ok, result.outcomes
//
// What it takes care of: waiting for the service to admit the page, one id
// per request, "data" sent as JSON text, routing every reply to its request,
// the closing message that ends a request, the error that ends a request of a
// type the service does not serve, binary replies, and the binary print-job
// frames with their zip of files.

export const DEFAULT_URL = "wss://localhost:29443/";

// The error a request of a type the service does not know or serve gets; no
// closing message follows it.
export const NOT_SERVED = "Error: Malformed message. Operation not supported or invalid message";

// The "file_type" codes of a file in printFiles().
export const FILE_TYPE = Object.freeze({
  image: 0, auto: 1, document: 2, word: 3, excel: 4, pdf: 5, text: 6, group: 7, tiff: 8,
});

// The "type" of a print target.
export const TARGET = Object.freeze({
  defaultPrinter: 0, printer: 1, parallel: 2, serial: 3, network: 4, dialog: 5, bluetooth: 6,
});

// A failed request: `message` is the service's error text (or why the request
// could not finish). `detail` is that text parsed when it is JSON (print-job
// errors are), `replies` what came before, `code` the close code when the
// connection ended.
export class KalvError extends Error {
  constructor(message, {detail = null, replies = [], code = null} = {}) {
    super(message);
    this.name = "KalvError";
    this.detail = detail;
    this.replies = replies;
    this.code = code;
  }
}

// Connects and resolves once the service has admitted the page (its first
// message); rejects when the connection closes first: `code` 403 when the
// site was refused.
export function connect(url = DEFAULT_URL) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    socket.binaryType = "arraybuffer";
    const client = new KalvClient(socket);
    client._admitted = resolve;
    client._refused = reject;
  });
}

const utf8 = new TextEncoder();
const MAX_MESSAGE = 512 * 1024 * 1024;

// ---------------------------------------------------------------------------

export class KalvClient {
  constructor(socket) {
    this.socket = socket;
    this.version = null;          // from the first message
    this.onclose = null;          // ({code, reason}) => ..., once the connection has closed
    this.onunrouted = null;       // (message) => ..., a reply to no open request (e.g. id "NO_ID")
    this._open = new Map();       // id -> {reply(data), binary(bytes), error(text), end()}
    this._counter = 0;
    this.closed = new Promise((resolve) => {
      socket.onclose = (event) => {
        const close = {code: event.code, reason: event.reason};
        const lost = new KalvError(`The connection closed (${event.code}${event.reason ? " " + event.reason : ""})`,
                                   {code: event.code});
        if (this._refused) this._refused(lost);
        this._admitted = this._refused = null;
        for (const request of this._open.values()) request.lost(lost);
        this._open.clear();
        if (this.onclose) this.onclose(close);
        resolve(close);
      };
    });
    socket.onmessage = (event) => this._receive(event.data);
  }

  close() {
    this.socket.close(1000);
    return this.closed;
  }

  // One request; resolves on its closing message with the data of its
  // replies, in order (binary replies as Uint8Array). Rejects with a KalvError
  // on an error (once the request has ended) and when the service does not
  // serve `type`. `onReply` sees each reply as it comes.
  request(type, data = {}, {onReply = null} = {}) {
    return new Promise((resolve, reject) => {
      const replies = [];
      let failure = null;
      const take = (value) => { replies.push(value); if (onReply) onReply(value); };
      this._start(type, data, {
        reply: take,
        binary: take,
        error: (text) => { if (!failure) failure = new KalvError(text, {detail: parseJson(text), replies}); },
        end: () => (failure ? reject(failure) : resolve(replies)),
        lost: reject,
      });
    });
  }

  // A subscription (on_printer_creation, on_printer_modification,
  // on_printer_deletion): resolves once the service has taken it. Its events
  // go to `onEvent` when given, else to its async iterator.
  subscribe(type, data = {}, onEvent = null) {
    return opening(() => new OpenRequest(this, type, data, onEvent));
  }

  // A device session (serial, tcp, bt, usb, hid): resolves once the device is
  // open. The device's data ({data: "text"}) goes to `onData` when given, else
  // to its async iterator; send(text) writes, close() ends it.
  openSession(type, params, onData = null) {
    return opening(() => new DeviceSession(this, type, params, onData));
  }

  // Raw bytes (a Uint8Array or a string, sent as UTF-8) to a print target, as
  // they are: ZPL, ESC/POS, PCL, ... `copies` and `docName` go in the frame's
  // prefix.
  printRaw(target, bytes, {copies = 1, docName = ""} = {}) {
    const id = this._nextId();
    return this._sendFrame(new PrintJob(this, id), printJobFrame(id, rawPrintJobPayload(target, bytes, {copies, docName})));
  }

  // Files printed as one job: [{name, bytes, options}], options being the
  // members of the file's entry in metadata.json (copies, file_type, range,
  // sizing, ...). copies defaults to 1, file_type to the one the name's
  // extension tells (see fileTypeOf).
  printFiles(target, files) {
    const id = this._nextId();
    return this._sendFrame(new PrintJob(this, id), printJobFrame(id, filesPrintJobPayload(target, files)));
  }

  // Several jobs in one frame, printed in order, each on its own target:
  // [{target, files}] or [{target, bytes, copies, docName}] (raw). Every
  // status and error names its job by "client_job_index"; result.jobs[i]
  // tells each job's outcome.
  printGroup(jobs) {
    const id = this._nextId();
    const payloads = jobs.map((job) => (job.files ? filesPrintJobPayload(job.target, job.files)
                                                  : rawPrintJobPayload(job.target, job.bytes, job)));
    return this._sendFrame(new PrintJob(this, id, jobs.length), printJobGroupFrame(id, payloads));
  }

  // --- the wire -------------------------------------------------------------

  // Ids are 8 ASCII characters: binary frames need exactly 8 bytes, and a
  // binary reply ends with its request's id.
  _nextId() {
    this._counter += 1;
    return "k" + this._counter.toString(36).padStart(7, "0");
  }

  _start(type, data, handlers) {
    if (data === null || typeof data !== "object" || Array.isArray(data)) {
      throw new TypeError("data must be an object: the client sends it as JSON text");
    }
    const id = this._nextId();
    this._sendText({id, type, data: JSON.stringify(data)});
    this._open.set(id, handlers);
    return id;
  }

  _followUp(id, type, members) {
    this._sendText({id, type, data: JSON.stringify(members)});
  }

  _sendText(message) {
    if (this.socket.readyState !== WebSocket.OPEN) throw new KalvError("The connection is not open");
    this.socket.send(JSON.stringify(message));
  }

  _sendFrame(job, frame) {
    if (frame.length > MAX_MESSAGE) throw new RangeError(`kalv takes messages of up to 512 MiB: ${frame.length} bytes`);
    if (this.socket.readyState !== WebSocket.OPEN) throw new KalvError("The connection is not open");
    this.socket.send(frame);
    this._open.set(job.id, job._handlers());
    return job;
  }

  _end(id) {
    const request = this._open.get(id);
    this._open.delete(id);
    if (request) request.end();
  }

  _receive(data) {
    if (typeof data !== "string") {
      const bytes = new Uint8Array(data);
      const id = new TextDecoder().decode(bytes.subarray(bytes.length - 8));
      const request = this._open.get(id);
      if (request) request.binary(bytes.subarray(0, bytes.length - 8));
      else if (this.onunrouted) this.onunrouted({id, binary: bytes});
      return;
    }
    const message = JSON.parse(data);
    if (message.connection === "CONNECTED") {
      this.version = message.version;
      if (this._admitted) this._admitted(this);
      this._admitted = this._refused = null;
      return;
    }
    const request = this._open.get(message.id);
    if (!request) {
      if (this.onunrouted) this.onunrouted(message);
      return;
    }
    if (message.type === "error") {
      request.error(message.data);
      if (message.data === NOT_SERVED) this._end(message.id);
    } else if (message.last === true) {
      this._end(message.id);
    } else {
      request.reply(message.data);
    }
  }
}

// A request that cannot even be sent rejects like one that failed.
function opening(create) {
  try {
    return create().opened;
  } catch (error) {
    return Promise.reject(error);
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// Messages in order for an async iterator; it ends when the source ends and
// throws the source's error.
class MessageQueue {
  constructor() {
    this.items = [];
    this.waiting = null;
    this.ended = false;
    this.failure = null;
  }

  push(item) {
    this.items.push(item);
    this._wake();
  }

  end(failure = null) {
    this.ended = true;
    this.failure = failure;
    this._wake();
  }

  _wake() {
    if (this.waiting) {
      const wake = this.waiting;
      this.waiting = null;
      wake();
    }
  }

  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.items.length) {
        yield this.items.shift();
      } else if (this.ended) {
        if (this.failure) throw this.failure;
        return;
      } else {
        await new Promise((wake) => { this.waiting = wake; });
      }
    }
  }
}

// A request that stays open after its first reply until its closing message:
// subscriptions and device sessions.
export class OpenRequest {
  constructor(client, type, data, onMessage) {
    this.client = client;
    this.type = type;
    this.onMessage = onMessage;
    this.first = null;                  // the first reply: {"result": "OK"}, "Open", "Connected"
    this._queue = onMessage ? null : new MessageQueue();
    this._failure = null;
    this._ended = false;
    let opened, closed;
    this.opened = new Promise((resolve, reject) => { opened = {resolve, reject}; });
    // Resolves on the closing message; rejects when an error came before it
    // or the connection was lost.
    this.closed = new Promise((resolve, reject) => { closed = {resolve, reject}; });
    this.closed.catch(() => {});
    const fail = (error) => {
      this._ended = true;
      opened.reject(error);
      closed.reject(error);
      if (this._queue) this._queue.end(error);
    };
    this.id = client._start(type, data, {
      reply: (value) => {
        if (this.first === null) {
          this.first = value;
          opened.resolve(this);
        } else {
          this._deliver(value);
        }
      },
      binary: (bytes) => this._deliver(bytes),
      error: (text) => { if (!this._failure) this._failure = new KalvError(text, {detail: parseJson(text)}); },
      end: () => {
        this._ended = true;
        if (this._failure) {
          fail(this._failure);
          return;
        }
        if (this.first === null) opened.reject(new KalvError(`${type} ended without an answer`));
        closed.resolve();
        if (this._queue) this._queue.end();
      },
      lost: fail,
    });
  }

  _deliver(value) {
    if (this.onMessage) this.onMessage(value);
    else this._queue.push(value);
  }

  [Symbol.asyncIterator]() {
    if (!this._queue) throw new TypeError("the messages go to the callback given when opening");
    return this._queue[Symbol.asyncIterator]();
  }

  // Sends a follow-up with this request's id and type.
  followUp(members) {
    this.client._followUp(this.id, this.type, members);
  }

  // Ends it; resolves once its closing message has come (at once when the
  // service has already ended it).
  close() {
    if (!this._ended) this.followUp({close: true});
    return this.closed;
  }
}

export class DeviceSession extends OpenRequest {
  // Writes text to the device.
  send(text) {
    this.followUp({data: String(text)});
  }
}

// ---------------------------------------------------------------------------
// Print jobs

// One print job or job group in flight. Every message of it, in order, goes
// to onReply (set it at once) and to its async iterator as {type: "message",
// data} or {type: "error", text, detail}; `done` resolves on its closing
// message with the result (see _result), and rejects only when it could not
// finish: the connection was lost, or the service does not take print jobs.
export class PrintJob {
  constructor(client, id, groupSize = 0) {
    this.client = client;
    this.id = id;
    this.groupSize = groupSize;
    this.onReply = null;
    this.replies = [];
    this._queue = new MessageQueue();
    this.done = new Promise((resolve, reject) => { this._settle = {resolve, reject}; });
    this.done.catch(() => {});
  }

  [Symbol.asyncIterator]() {
    return this._queue[Symbol.asyncIterator]();
  }

  _handlers() {
    const take = (entry) => {
      this.replies.push(entry);
      this._queue.push(entry);
      if (this.onReply) this.onReply(entry);
    };
    return {
      reply: (data) => take({type: "message", data}),
      binary: (bytes) => take({type: "binary", bytes}),
      error: (text) => take({type: "error", text, detail: parseJson(text)}),
      end: () => {
        this._queue.end();
        const last = this.replies[this.replies.length - 1];
        if (last && last.type === "error" && last.text === NOT_SERVED) {
          this._settle.reject(new KalvError(NOT_SERVED, {replies: this.replies}));
        } else {
          this._settle.resolve(this._result());
        }
      },
      lost: (error) => {
        this._queue.end(error);
        this._settle.reject(error);
      },
    };
  }

  // {ok, parsed, finished, outcomes: [{job, outcome, index}], errors:
  // [{text, detail}], replies, jobs}: `outcomes` has the last status of each
  // queue job ("printed", "failed" or "unconfirmed"), `finished` says the
  // service reported the whole job done, and `ok` that it was finished with
  // no error and every queue job printed. For a group, jobs[i] tells the same
  // of job i.
  _result() {
    const outcomes = [];
    const errors = [];
    let parsed = false;
    let finished = false;
    for (const entry of this.replies) {
      if (entry.type === "error") {
        errors.push({text: entry.text, detail: entry.detail});
        continue;
      }
      const data = entry.data;
      if (!data || typeof data !== "object") continue;
      if (data.result === "Parsing OK. Starting printing") parsed = true;
      if (data.result === "ClientPrintJob done" || data.result === "ClientPrintJobGroup done") finished = true;
      if ("outcome" in data && "state" in data) {
        outcomes.push({job: data.id, outcome: data.outcome, index: data.client_job_index});
      }
    }
    const okOf = (someOutcomes, someErrors) =>
      finished && someErrors.length === 0 && someOutcomes.every((o) => o.outcome === "printed");
    const result = {ok: okOf(outcomes, errors), parsed, finished, outcomes, errors, replies: this.replies};
    if (this.groupSize) {
      result.jobs = Array.from({length: this.groupSize}, (_, index) => {
        const own = outcomes.filter((o) => o.index === index);
        const ownErrors = errors.filter((e) => e.detail && e.detail.client_job_index === index);
        return {index, ok: okOf(own, ownErrors), outcomes: own, errors: ownErrors};
      });
    }
    return result;
  }
}

const EXTENSION_TYPES = [
  [FILE_TYPE.pdf, [".pdf"]],
  [FILE_TYPE.text, [".txt", ".text", ".log", ".csv"]],
  [FILE_TYPE.tiff, [".tif", ".tiff"]],
  [FILE_TYPE.image, [".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"]],
  [FILE_TYPE.word, [".doc", ".docx", ".rtf", ".odt"]],
  [FILE_TYPE.excel, [".xls", ".xlsx"]],
  [FILE_TYPE.group, [".zip"]],
];

// The file_type a file name's extension tells; FILE_TYPE.document (sent to
// the printer's own filters) for any other.
export function fileTypeOf(name) {
  const dot = name.lastIndexOf(".");
  const extension = dot < 0 ? "" : name.slice(dot).toLowerCase();
  for (const [type, extensions] of EXTENSION_TYPES) {
    if (extensions.includes(extension)) return type;
  }
  return FILE_TYPE.document;
}

function bytesOf(value) {
  if (typeof value === "string") return utf8.encode(value);
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError("bytes must be a string, a Uint8Array or an ArrayBuffer");
}

export function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((size, part) => size + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function uint32(value) {
  const bytes = new Uint8Array(4);
  new DataView(bytes.buffer).setUint32(0, value, true);
  return bytes;
}

function checkTarget(target) {
  if (!target || typeof target !== "object" || !Number.isInteger(target.type)) {
    throw new TypeError("target must be an object with a numeric type, e.g. {type: 1, name: \"Office\"}");
  }
}

// One job's payload: the data area's length N, the data area (prefix and
// file data) and the JSON header naming the target.
export function printJobPayload(target, prefix, fileData) {
  checkTarget(target);
  const dataArea = concatBytes([utf8.encode(prefix), fileData]);
  return concatBytes([uint32(dataArea.length), dataArea, utf8.encode(JSON.stringify(target))]);
}

function rawPrintJobPayload(target, bytes, {copies = 1, docName = ""} = {}) {
  if (!Number.isInteger(copies) || copies < 0) throw new RangeError("copies must be a whole number, 0 or more");
  // PCTAGS carries the document name too; PCC is enough for copies alone.
  const prefix = docName ? `PCTAGS=${JSON.stringify({copies, doc_name: docName}).replaceAll("|", "\\u007c")}|`
                         : `PCC=${copies}|`;
  return printJobPayload(target, prefix, bytesOf(bytes));
}

// metadata.json's entry of one file: the options, with file_name, copies and
// file_type filled in.
export function fileEntry(name, options = {}) {
  return {file_name: name, copies: 1, file_type: fileTypeOf(name), ...options};
}

function filesPrintJobPayload(target, files) {
  return printJobPayload(target, "", filesArchive(files));
}

// The zip of files with their metadata.json, as a print job carries it: each
// file [{name, bytes, options}] is listed with fileEntry(name, options). A
// group file (file_type 7) is made the same way: filesArchive(members), with
// each member's file_type given.
export function filesArchive(files) {
  const names = new Set(["metadata.json"]);
  for (const file of files) {
    if (typeof file.name !== "string" || !file.name || file.name.includes("/") || names.has(file.name)) {
      throw new TypeError(`each file needs a name of its own, without "/": ${JSON.stringify(file.name)}`);
    }
    names.add(file.name);
  }
  const metadata = files.map((file) => fileEntry(file.name, file.options));
  return zipStore([{name: "metadata.json", bytes: utf8.encode(JSON.stringify(metadata))},
                   ...files.map((file) => ({name: file.name, bytes: bytesOf(file.bytes)}))]);
}

export function printJobFrame(id, payload) {
  return concatBytes([utf8.encode("cpj"), Uint8Array.of(2), payload, new Uint8Array(2), checkedId(id)]);
}

// A group: the job count C, the jobs area's length M, the jobs' payloads one
// after the other, then a JSON array with each job's first and last byte
// (counted from the start of the jobs area, the last one inclusive).
export function printJobGroupFrame(id, payloads) {
  const ranges = [];
  let at = 0;
  for (const payload of payloads) {
    ranges.push({startIndex: at, endIndex: at + payload.length - 1});
    at += payload.length;
  }
  return concatBytes([utf8.encode("cpjg"), Uint8Array.of(2), uint32(payloads.length), uint32(at), ...payloads,
                      utf8.encode(JSON.stringify(ranges)), new Uint8Array(2), checkedId(id)]);
}

function checkedId(id) {
  const bytes = utf8.encode(id);
  if (bytes.length !== 8) throw new RangeError("a print job's id must be 8 bytes");
  return bytes;
}

// --- a zip writer: stored members (no compression), CRC-32 -----------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// [{name, bytes}] as a zip archive, members stored as they are, names in
// UTF-8. Without zip64: at most 65535 members, each part below 4 GiB.
export function zipStore(members) {
  if (members.length > 0xffff) throw new RangeError("a zip holds at most 65535 members here");
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const member of members) {
    const name = utf8.encode(member.name);
    const data = member.bytes;
    const crc = crc32(data);
    // Version 2.0, bit 11 (names in UTF-8), stored, 1980-01-01 00:00.
    const common = [[20, 2], [0x0800, 2], [0, 2], [0, 2], [0x21, 2], [crc, 4], [data.length, 4], [data.length, 4],
                    [name.length, 2], [0, 2]];
    const local = concatBytes([littleEndian([[0x04034b50, 4], ...common]), name, data]);
    centrals.push(concatBytes([littleEndian([[0x02014b50, 4], [20, 2], ...common, [0, 2], [0, 2], [0, 2], [0, 4],
                                             [offset, 4]]), name]));
    locals.push(local);
    offset += local.length;
  }
  const directory = concatBytes(centrals);
  if (offset + directory.length > 0xffffffff) throw new RangeError("a zip below 4 GiB only here");
  const end = littleEndian([[0x06054b50, 4], [0, 2], [0, 2], [members.length, 2], [members.length, 2],
                            [directory.length, 4], [offset, 4], [0, 2]]);
  return concatBytes([...locals, directory, end]);
}

function littleEndian(fields) {
  const bytes = new Uint8Array(fields.reduce((size, [, width]) => size + width, 0));
  const view = new DataView(bytes.buffer);
  let at = 0;
  for (const [value, width] of fields) {
    if (width === 2) view.setUint16(at, value, true);
    else view.setUint32(at, value, true);
    at += width;
  }
  return bytes;
}
