// What the example pages share, beside the client itself: the service
// address (the field #url, filled from ?url=), the log (#log), the Run button
// (#run) and window.kalvExample, which tells an automated run how the page
// fared. With ?auto=1 a page runs at once, without a click.
import {DEFAULT_URL, connect} from "./kalv-client.js";

export const params = new URLSearchParams(location.search);
export const $ = (id) => document.getElementById(id);

// state: "idle", "running", then "done" (result set) or "error" (error set);
// steps: what the page has reached so far, for a test to wait on.
export const example = window.kalvExample = {state: "idle", steps: [], result: null, error: null};

export function show(line, value) {
  const text = value === undefined ? line : `${line} ${typeof value === "string" ? value : JSON.stringify(value)}`;
  $("log").append(text + "\n");
}

export function step(name) {
  example.steps.push(name);
  show("· " + name);
}

// Fills a <select> with names, keeping `chosen` selected when it is one.
export function fillSelect(select, names, chosen) {
  select.replaceChildren(...names.map((name) => new Option(name, name, false, name === chosen)));
}

// Runs task(kalv) on a fresh connection when Run is pressed (or at once with
// ?auto=1); its value becomes example.result. The connection closes after.
export function setUp(task) {
  $("url").value = params.get("url") || DEFAULT_URL;
  const run = async () => {
    $("run").disabled = true;
    Object.assign(example, {state: "running", steps: [], result: null, error: null});
    let kalv = null;
    try {
      show(`connecting to ${$("url").value}`);
      kalv = await connect($("url").value);
      kalv.onunrouted = (message) => show("← (no request)", message);
      step(`admitted by kalv ${kalv.version}`);
      example.result = await task(kalv);
      example.state = "done";
      show("done");
    } catch (error) {
      example.error = error.message;
      example.state = "error";
      show("error: " + error.message);
    } finally {
      if (kalv) kalv.close();
      $("run").disabled = false;
    }
  };
  $("run").onclick = run;
  if (params.get("auto") === "1") run();
}

// The printers, default first, into a <select>; ?printer= picks one.
export async function listPrinters(kalv, select) {
  const [list] = await kalv.request("printers_list");
  fillSelect(select, list.result, params.get("printer") || select.value);
  return list.result;
}

// Shows each message of a print job as it comes, and its outcome at the end.
export async function followJob(job) {
  job.onReply = (entry) => show(entry.type === "error" ? "← error" : "←", entry.type === "error" ? entry.text : entry.data);
  const result = await job.done;
  for (const {job: number, outcome, index} of result.outcomes) {
    show(`queue job ${number}${index === undefined ? "" : ` (job ${index} of the group)`}: ${outcome}`);
  }
  show(result.ok ? "printed" : "not everything printed", {finished: result.finished, errors: result.errors.length});
  return result;
}
