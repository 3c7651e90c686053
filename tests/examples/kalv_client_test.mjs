// examples/kalv-client.js without a service: the frames and the zip it
// builds, read back as the service reads them, and how it routes replies,
// driven through a stand-in WebSocket.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import {test} from "node:test";

import {
  KalvError, NOT_SERVED, connect, crc32, filesArchive, fileTypeOf, printJobFrame, printJobGroupFrame,
  printJobPayload,
} from "../../examples/kalv-client.js";

const utf8 = new TextEncoder();
const hex = (bytes) => Buffer.from(bytes).toString("hex");

// Python's zipfile: checks every member's CRC and gives the names and texts.
function readZip(bytes) {
  const script = "import sys, zipfile, io, json\n" +
                 "z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n" +
                 "print(json.dumps({'bad': z.testzip(), 'names': z.namelist(),\n" +
                 "                  'texts': {n: z.read(n).decode('utf-8', 'replace') for n in z.namelist()}}))";
  const run = spawnSync("python3", ["-c", script], {input: Buffer.from(bytes)});
  assert.equal(run.status, 0, run.stderr.toString());
  return JSON.parse(run.stdout.toString());
}

test("CRC-32 gives the standard check value", () => {
  assert.equal(crc32(utf8.encode("123456789")), 0xcbf43926);
  assert.equal(crc32(new Uint8Array()), 0);
});

test("the zip of files reads back whole, metadata.json first, with each file's entry", () => {
  const big = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
  const zip = readZip(filesArchive([
    {name: "Bericht für Jürgen.pdf", bytes: big, options: {range: "1-2", sizing: 1}},
    {name: "notes.txt", bytes: "two\nlines", options: {copies: 3, file_type: 2}},
  ]));
  assert.equal(zip.bad, null);
  assert.deepEqual(zip.names, ["metadata.json", "Bericht für Jürgen.pdf", "notes.txt"]);
  assert.deepEqual(JSON.parse(zip.texts["metadata.json"]), [
    {file_name: "Bericht für Jürgen.pdf", copies: 1, file_type: 5, range: "1-2", sizing: 1},
    {file_name: "notes.txt", copies: 3, file_type: 2},
  ]);
  assert.equal(zip.texts["notes.txt"], "two\nlines");
});

test("file names that would not land as one file of their own are refused", () => {
  for (const name of ["", "a/b.pdf", "metadata.json"]) {
    assert.throws(() => filesArchive([{name, bytes: "x"}]), TypeError, name);
  }
  assert.throws(() => filesArchive([{name: "a.txt", bytes: "x"}, {name: "a.txt", bytes: "y"}]), TypeError);
});

test("the file type follows the extension, in any letter case", () => {
  const cases = [["a.PDF", 5], ["a.txt", 6], ["a.png", 0], ["a.JPEG", 0], ["a.tiff", 8], ["a.docx", 3],
                 ["a.xlsx", 4], ["a.zip", 7], ["a.ps", 2], ["README", 2]];
  assert.deepEqual(cases.map(([name]) => [name, fileTypeOf(name)]), cases);
});

test("a raw frame is byte for byte the guide's worked example", () => {
  const frame = printJobFrame("job00001", printJobPayload({type: 1, name: "Zebra"}, "PCC=2|", utf8.encode("Hi\r\n")));
  assert.equal(hex(frame),
               "63706a020a000000504343 3d327c48690d0a7b2274797065223a312c226e616d65223a225a65627261227d00006a6f623030303031"
                 .replace(/ /g, ""));
  assert.throws(() => printJobFrame("job1", new Uint8Array(4)), RangeError);
  assert.throws(() => printJobPayload({name: "Zebra"}, "", new Uint8Array()), TypeError);
});

test("a group frame lists each job's bytes, the last one inclusive, from the jobs area's start", () => {
  const payloads = [printJobPayload({type: 1, name: "A"}, "PCC=1|", utf8.encode("first")),
                    printJobPayload({type: 4, ip: "10.0.0.9", port: 9100}, "", utf8.encode("second job"))];
  const frame = Buffer.from(printJobGroupFrame("grp00001", payloads));
  assert.equal(frame.subarray(0, 5).toString("latin1"), "cpjg\x02");
  assert.equal(frame.subarray(frame.length - 10).toString("latin1"), "\0\0grp00001");
  const payload = frame.subarray(5, frame.length - 10);
  const count = payload.readUInt32LE(0);
  const jobsLength = payload.readUInt32LE(4);
  const ranges = JSON.parse(payload.subarray(8 + jobsLength).toString());
  assert.equal(count, 2);
  assert.equal(ranges.length, 2);
  ranges.forEach((range, i) => {
    assert.deepEqual(payload.subarray(8 + range.startIndex, 8 + range.endIndex + 1), Buffer.from(payloads[i]));
  });
  assert.equal(ranges[1].endIndex + 1, jobsLength);
});

// --- routing, through a stand-in for the browser's WebSocket ---------------

class StandInSocket {
  static OPEN = 1;
  static last = null;

  constructor(url) {
    this.url = url;
    this.readyState = StandInSocket.OPEN;
    this.sent = [];
    StandInSocket.last = this;
  }

  send(message) { this.sent.push(message); }
  close(code) { this.closeWith(code, ""); }
  closeWith(code, reason) {
    this.readyState = 3;
    this.onclose({code, reason});
  }
  receive(message) { this.onmessage({data: typeof message === "string" ? message : message.buffer}); }
  text(message) { this.receive(JSON.stringify(message)); }
  lastRequest() { return JSON.parse(this.sent[this.sent.length - 1]); }
}
globalThis.WebSocket = StandInSocket;

async function admitted() {
  const connecting = connect("ws://localhost:1/");
  const socket = StandInSocket.last;
  socket.text({version: "1.0.0.1", connection: "CONNECTED"});
  return {kalv: await connecting, socket};
}

test("connecting waits for the first message; a refused page gets the close code", async () => {
  const {kalv} = await admitted();
  assert.equal(kalv.version, "1.0.0.1");
  const refused = connect("ws://localhost:1/");
  StandInSocket.last.closeWith(403, "");
  await assert.rejects(refused, (error) => error instanceof KalvError && error.code === 403);
});

test("a request sends data as JSON text and resolves on its closing message with the replies", async () => {
  const {kalv, socket} = await admitted();
  const replies = kalv.request("get_papers", {printer_name: "Office"});
  const sent = socket.lastRequest();
  assert.equal(sent.type, "get_papers");
  assert.equal(sent.data, '{"printer_name":"Office"}');
  assert.equal(sent.id.length, 8);
  socket.text({id: sent.id, type: "message", data: {result: {papers: ["A4"]}}});
  socket.receive(new Uint8Array([...utf8.encode("%PDF"), ...utf8.encode(sent.id)]));
  socket.text({id: sent.id, type: "message", last: true});
  const [first, binary] = await replies;
  assert.deepEqual(first, {result: {papers: ["A4"]}});
  assert.equal(Buffer.from(binary).toString(), "%PDF");
  await assert.rejects(kalv.request("ping", "{}"), TypeError);
});

test("a request rejects on an error, on the not-served error that has no closing message, and once the connection is gone", async () => {
  const {kalv, socket} = await admitted();
  const failing = kalv.request("get_papers", {printer_name: "nosuch"});
  const id = socket.lastRequest().id;
  socket.text({id, type: "error", data: "Printer \"nosuch\" doesn't exist."});
  socket.text({id, type: "message", last: true});
  await assert.rejects(failing, {message: "Printer \"nosuch\" doesn't exist."});

  const unserved = kalv.request("get_paperz");
  socket.text({id: socket.lastRequest().id, type: "error", data: NOT_SERVED});
  await assert.rejects(unserved, {message: NOT_SERVED});
  const lost = kalv.request("ping");
  socket.closeWith(1006, "");
  await assert.rejects(lost, (error) => error.code === 1006);
  await assert.rejects(kalv.request("ping"), /not open/);
  assert.throws(() => kalv.printRaw({type: 1, name: "A"}, "x"), /not open/);
});

test("a subscription yields its events until close() has its closing message", async () => {
  const {kalv, socket} = await admitted();
  const subscribing = kalv.subscribe("on_printer_creation");
  const id = socket.lastRequest().id;
  socket.text({id, type: "message", data: {result: "OK"}});
  const watch = await subscribing;
  socket.text({id, type: "message", data: {event: 1, update: {Name: "A"}}});
  socket.text({id, type: "message", data: {event: 1, update: {Name: "B"}}});
  const closing = watch.close();
  assert.deepEqual(socket.lastRequest(), {id, type: "on_printer_creation", data: '{"close":true}'});
  socket.text({id, type: "message", last: true});
  await closing;
  const names = [];
  for await (const event of watch) names.push(event.update.Name);
  assert.deepEqual(names, ["A", "B"]);
});

test("a device session writes with send(), and an error that ends it rejects closed", async () => {
  const {kalv, socket} = await admitted();
  const received = [];
  const opening = kalv.openSession("tcp", {address: "127.0.0.1", port: 9100}, (m) => received.push(m.data));
  const id = socket.lastRequest().id;
  socket.text({id, type: "message", data: {result: "Connected"}});
  const session = await opening;
  session.send("hello");
  assert.deepEqual(socket.lastRequest(), {id, type: "tcp", data: '{"data":"hello"}'});
  socket.text({id, type: "message", data: {data: "echo"}});
  socket.text({id, type: "error", data: "The connection was reset"});
  socket.text({id, type: "message", last: true});
  await assert.rejects(session.closed, {message: "The connection was reset"});
  assert.deepEqual(received, ["echo"]);
  const count = socket.sent.length;
  await assert.rejects(session.close());
  assert.equal(socket.sent.length, count, "nothing is sent for a session the service has ended");

  const refused = kalv.openSession("tcp", {address: "10.0.0.9", port: 1});
  const refusedId = socket.lastRequest().id;
  socket.text({id: refusedId, type: "error", data: "Cannot connect to `10.0.0.9:1` because it's not in the allow list."});
  socket.text({id: refusedId, type: "message", last: true});
  await assert.rejects(refused, /allow list/);
});

test("a group's replies arrive in order and its result tells each job's outcome", async () => {
  const {kalv, socket} = await admitted();
  const job = kalv.printGroup([{target: {type: 1, name: "A"}, files: [{name: "a.txt", bytes: "a"}]},
                               {target: {type: 1, name: "B"}, bytes: "raw", copies: 2}]);
  const frame = Buffer.from(socket.sent[socket.sent.length - 1]);
  assert.equal(frame.subarray(frame.length - 8).toString(), job.id);
  const seen = [];
  job.onReply = (entry) => seen.push(entry.type);
  const failed = {file: "raw", id: 8, client_job_index: 1, outcome: "failed", description: "..."};
  for (const message of [
    {type: "message", data: {result: "Parsing OK. Starting printing"}},
    {type: "message", data: {id: 7, state: 9, outcome: "printed", client_job_index: 0}},
    {type: "message", data: {id: 8, state: 9, outcome: "failed", client_job_index: 1}},
    {type: "error", data: JSON.stringify(failed)},
    {type: "message", data: {result: "ClientPrintJobGroup done"}},
    {type: "message", last: true},
  ]) socket.text({id: job.id, ...message});
  const result = await job.done;
  assert.deepEqual(seen, ["message", "message", "message", "error", "message"]);
  assert.equal(result.ok, false);
  assert.equal(result.finished, true);
  assert.deepEqual(result.jobs.map((j) => [j.index, j.ok, j.outcomes.map((o) => o.outcome), j.errors.length]),
                   [[0, true, ["printed"], 0], [1, false, ["failed"], 1]]);
  assert.deepEqual(result.errors[0].detail, failed);

  const unserved = kalv.printRaw({type: 1, name: "A"}, "x");
  socket.text({id: unserved.id, type: "error", data: NOT_SERVED});
  await assert.rejects(unserved.done, {message: NOT_SERVED});
});
