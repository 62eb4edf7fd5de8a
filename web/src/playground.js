// The playground page: the service's languages (GET /api/v2/languages), a
// CodeMirror editor per language, standard input and tests, a Run button that
// POSTs to /api/v2/run, a Console button that runs the program in a terminal
// over GET /api/v2/connect (console.js), and links that carry the language,
// code, input and tests in the URL fragment. Bundled by web/build.mjs.
import { Compartment, EditorState, Prec } from "@codemirror/state";
import {
    EditorView, crosshairCursor, drawSelection, dropCursor, highlightActiveLine,
    highlightActiveLineGutter, highlightSpecialChars, keymap, lineNumbers, rectangularSelection,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import {
    bracketMatching, foldGutter, foldKeymap, indentOnInput, indentUnit, syntaxHighlighting,
} from "@codemirror/language";
import { classHighlighter } from "@lezer/highlight";
import { languages as builtLanguages, support } from "zembo:languages";
import { decodeShare, encodeShare } from "./share.js";
import { Console, socketUrl } from "./console.js";
import {
    describeEnding, describeError, describeKind, describeRefusal, endedWell, figures, flags, formatMs,
    isRunAnswer, readLanguageList, refusalOf,
} from "./result.js";

const BUILT_IN_SERVICE = "127.0.0.1:8000";
// The address the page is served for: scripts/playground.sh writes it into
// dist/config.js, loaded before this script.
const SERVED_SERVICE = typeof window.zemboPlayground?.service === "string"
    ? window.zemboPlayground.service.trim() : "";
const DEFAULT_SERVICE = SERVED_SERVICE || BUILT_IN_SERVICE;
const STORAGE_KEY = "zembo.playground.service";
const DEFAULT_LANG = "python";
const SHARE_PREFIX = "#code=";
const MAX_TESTS = 64; // the service takes at most this many tests in one run

// The build's languages give the editor modes and the samples; the list the
// page offers (names, limits, whether a build step is shared by the tests)
// is the service's, from /api/v2/languages, and the build's only while the
// service cannot be reached.
const built = new Map(builtLanguages.map((l) => [l.lang, l]));
let offered = new Map();

const $ = (id) => document.getElementById(id);
const el = {
    service: $("service"), serviceState: $("service-state"), lang: $("lang"), limits: $("limits"),
    sample: $("sample"), copyLink: $("copy-link"), share: $("share"), link: $("link"),
    linkStatus: $("link-status"), run: $("run"), editor: $("editor"), stdin: $("stdin"),
    stdinHint: $("stdin-hint"), tests: $("tests"), testsHint: $("tests-hint"), addTest: $("add-test"),
    output: $("output"), runStatus: $("run-status"), runTime: $("run-time"), runCpu: $("run-cpu"),
    runMemory: $("run-memory"), runFlags: $("run-flags"), elapsed: $("elapsed"), notice: $("notice"),
    note: $("note"), build: $("build"), buildStatus: $("build-status"), buildStdout: $("build-stdout"),
    buildStderr: $("build-stderr"), streams: $("streams"), stdout: $("stdout"), stderr: $("stderr"),
    results: $("results"), consoleRun: $("console-run"), console: $("console"), stop: $("stop"),
    terminal: $("terminal-host"),
};

// ---- the service address, remembered between visits -----------------------

// An address typed into the field is kept with the default it replaced, so
// that a page served for another service (another default) starts with that
// one. Older pages kept the bare address, typed over the built-in default.
function storedService() {
    let raw;
    try { raw = localStorage.getItem(STORAGE_KEY); } catch { return null; }
    if (!raw) return null;
    let kept = null;
    try { kept = JSON.parse(raw); } catch { /* a bare address */ }
    if (kept !== null && typeof kept === "object" && typeof kept.address === "string") {
        return kept.over === DEFAULT_SERVICE ? kept.address : null;
    }
    return DEFAULT_SERVICE === BUILT_IN_SERVICE ? raw : null;
}
function storeService(value) {
    try {
        if (!value || value === DEFAULT_SERVICE) localStorage.removeItem(STORAGE_KEY);
        else localStorage.setItem(STORAGE_KEY, JSON.stringify({ address: value, over: DEFAULT_SERVICE }));
    } catch { /* storage off */ }
}

// "host:port" or "http(s)://host:port[/prefix]" -> the URL of `route` there.
function endpointFor(address, route) {
    let base = address.trim() || DEFAULT_SERVICE;
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(base)) base = "http://" + base;
    const url = new URL(base);
    if (url.protocol !== "http:" && url.protocol !== "https:") {
        throw new Error("the address must use http or https");
    }
    url.pathname = url.pathname.replace(/\/+$/, "") + route;
    url.search = "";
    url.hash = "";
    return url.href;
}

el.service.value = storedService() || DEFAULT_SERVICE;
el.service.placeholder = DEFAULT_SERVICE;

// ---- the editor --------------------------------------------------------------

let running = false;

// Ctrl/Cmd+Enter runs, before the editor's own binding (a blank line) sees
// it; with Shift, in the console.
const runKey = Prec.highest(keymap.of([
    { key: "Mod-Shift-Enter", run: () => { runInConsole(); return true; } },
    { key: "Mod-Enter", run: () => { run(); return true; } },
]));

// Tab indents; Escape then Tab moves the focus on (CodeMirror's own rule), so
// keyboard users are never held in the editor. Ctrl+M switches Tab to moving
// focus for good.
const editing = [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    indentUnit.of("    "),
    syntaxHighlighting(classHighlighter),
    bracketMatching(),
    closeBrackets(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    runKey,
    keymap.of([
        ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap,
        indentWithTab,
    ]),
    EditorView.contentAttributes.of({ "aria-label": "Code" }),
    EditorView.updateListener.of((update) => { if (update.docChanged) programChanged(); }),
];

function editorState(lang, doc) {
    const make = support[lang];
    return EditorState.create({ doc, extensions: [editing, make ? make() : []] });
}

const view = new EditorView({ parent: el.editor, state: editorState(DEFAULT_LANG, "") });
// For scripts that drive the page (the browser test reads the whole text
// here: CodeMirror draws only the lines in view).
window.playground = { editor: view };

// ---- languages: the service's list; one draft (code with its undo history,
// and input) each ------------------------------------------------------------

const drafts = new Map();
let current = null;

function defaultLanguage() {
    if (offered.has(DEFAULT_LANG)) return DEFAULT_LANG;
    return offered.keys().next().value;
}

// Switches to `lang`: its draft when there is one, else its sample; or the
// given program (from a link), which replaces the draft. A language the build
// does not know (a template added since) opens empty, as plain text.
function selectLanguage(lang, program) {
    if (current !== null) drafts.set(current, { state: view.state, input: el.stdin.value });
    current = lang;
    el.lang.value = lang;
    let draft = program ? null : drafts.get(lang);
    if (!draft) {
        const { code, input } = program ?? built.get(lang)?.sample ?? { code: "", input: "" };
        draft = { state: editorState(lang, code), input };
    }
    view.setState(draft.state);
    el.stdin.value = draft.input;
    if (!program) programChanged();
    showLanguageInfo();
}

function showLanguageInfo() {
    const info = offered.get(current);
    const limits = [];
    if (info.timeout !== null && info.timeout !== undefined) limits.push(info.timeout + " s");
    if (info.memory) limits.push(info.memory);
    el.limits.textContent = limits.join(" \u00b7 ");
    el.testsHint.textContent = info.tests === true ? "built once, then run once per test"
        : info.tests === false ? "each test runs the program from the start" : "";
}

// Fills the language list; the language on screen stays when it is still
// offered.
function offerLanguages(list, source) {
    offered = new Map(list.map((l) => [l.lang, l]));
    const sorted = [...list].sort((a, b) => a.name.localeCompare(b.name, "en", { sensitivity: "base" }));
    el.lang.replaceChildren(...sorted.map((l) => {
        const option = document.createElement("option");
        option.value = l.lang;
        option.textContent = l.name;
        return option;
    }));
    document.body.dataset.languages = source;
    if (current === null) return;
    if (offered.has(current)) {
        el.lang.value = current;
        showLanguageInfo();
    } else {
        selectLanguage(defaultLanguage());
    }
}

function showServiceState(text) {
    el.serviceState.textContent = text;
    el.serviceState.hidden = !text;
}

// Asks the service at the address in the field for its languages. While it
// cannot be reached the page offers the languages it was built with, and says
// so. Only the latest request counts.
let listTicket = 0;
let listedAddress = null;
async function loadLanguages() {
    const ticket = ++listTicket;
    listedAddress = el.service.value.trim();
    document.body.dataset.languages = "loading";
    const fallBack = (why) => {
        if (ticket !== listTicket) return;
        showServiceState(why + "\nThe languages listed are the ones this page was built with; " +
            "nothing runs until the service answers. Check the Service address above.");
        offerLanguages(builtLanguages, "built");
    };

    let url;
    try {
        url = endpointFor(el.service.value, "/api/v2/languages");
    } catch (e) {
        fallBack("The service address \u201c" + el.service.value + "\u201d is not valid: " + e.message + ".");
        return;
    }
    let response, text;
    try {
        response = await fetch(url);
        text = await response.text();
    } catch {
        fallBack("Cannot reach the service at " + url + " for its languages. Is it running, and is the " +
            "address right? (make playground starts one and gives this page its address.)");
        return;
    }
    if (!response.ok) {
        fallBack("The service at " + url + " answered HTTP " + response.status + " for its languages" +
            (response.status === 404 ? ": it has no /api/v2 routes (older than this page?)." : "."));
        return;
    }
    let list;
    try {
        list = readLanguageList(JSON.parse(text));
    } catch (e) {
        fallBack("The service at " + url + " did not answer with a language list (" + e.message + ").");
        return;
    }
    if (list.length === 0) {
        fallBack("The service at " + url + " offers no languages: its lang/ holds no valid template.");
        return;
    }
    if (ticket !== listTicket) return;
    showServiceState("");
    offerLanguages(list, "service");
}

// A new address is asked for its languages once typing pauses, or at once
// when the field is left.
let addressTimer = null;
function addressChanged() {
    clearTimeout(addressTimer);
    if (el.service.value.trim() !== listedAddress) loadLanguages();
}
el.service.addEventListener("input", () => {
    storeService(el.service.value.trim());
    clearTimeout(addressTimer);
    addressTimer = setTimeout(addressChanged, 400);
});
el.service.addEventListener("change", addressChanged);

el.lang.addEventListener("change", () => {
    closeConsole("the language changed");
    selectLanguage(el.lang.value);
});
el.sample.addEventListener("click", () => {
    const { code, input } = built.get(current)?.sample ?? { code: "", input: "" };
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: code } });
    el.stdin.value = input;
    view.focus();
});

document.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !ev.defaultPrevented) {
        ev.preventDefault();
        if (ev.shiftKey) runInConsole();
        else run();
    }
});

// ---- tests: inputs with the output each should give -------------------------

// A test's expected output is optional: without its box ticked the test only
// runs, and the service reports neither pass nor fail.
function addTest({ input = "", expected = null } = {}) {
    const item = document.createElement("li");
    item.className = "test";
    const head = document.createElement("div");
    head.className = "test-head";
    const title = document.createElement("span");
    title.className = "test-title";
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "remove-test";
    remove.textContent = "Remove";
    head.append(title, remove);

    const inputBox = document.createElement("div");
    const inputLabel = document.createElement("span");
    inputLabel.className = "label";
    inputLabel.textContent = "input";
    const inputArea = document.createElement("textarea");
    inputArea.className = "test-input";
    inputArea.spellcheck = false;
    inputArea.value = input;
    inputBox.append(inputLabel, inputArea);

    const expectedBox = document.createElement("div");
    const checkLabel = document.createElement("label");
    checkLabel.className = "label";
    const check = document.createElement("input");
    check.type = "checkbox";
    check.className = "test-check";
    check.checked = expected !== null;
    checkLabel.append(check, "expected output");
    const expectedArea = document.createElement("textarea");
    expectedArea.className = "test-expected";
    expectedArea.spellcheck = false;
    expectedArea.value = expected ?? "";
    expectedArea.disabled = !check.checked;
    expectedBox.append(checkLabel, expectedArea);

    item.append(head, inputBox, expectedBox);
    el.tests.append(item);

    check.addEventListener("change", () => {
        expectedArea.disabled = !check.checked;
        programChanged();
    });
    inputArea.addEventListener("input", programChanged);
    expectedArea.addEventListener("input", programChanged);
    remove.addEventListener("click", () => {
        const next = item.nextElementSibling ?? item.previousElementSibling;
        item.remove();
        testsChanged();
        programChanged();
        (next?.querySelector(".test-input") ?? el.addTest).focus();
    });
    testsChanged();
    return item;
}

// Numbers the tests, and says that standard input is set aside while there
// are tests.
function testsChanged() {
    const items = [...el.tests.children];
    items.forEach((item, i) => {
        const n = i + 1;
        item.querySelector(".test-title").textContent = "Test " + n;
        item.querySelector(".remove-test").setAttribute("aria-label", "Remove test " + n);
        item.querySelector(".test-input").setAttribute("aria-label", "Test " + n + " input");
        item.querySelector(".test-expected").setAttribute("aria-label", "Test " + n + " expected output");
    });
    el.stdin.classList.toggle("unused", items.length > 0);
    el.stdinHint.hidden = items.length === 0;
    el.addTest.disabled = items.length >= MAX_TESTS;
    el.addTest.title = items.length >= MAX_TESTS ? "The service takes at most " + MAX_TESTS + " tests"
        : "A test: an input, and the output it should give";
}

function readTests() {
    return [...el.tests.children].map((item) => ({
        input: item.querySelector(".test-input").value,
        expected: item.querySelector(".test-check").checked ? item.querySelector(".test-expected").value : null,
    }));
}

function setTests(tests) {
    el.tests.replaceChildren();
    for (const t of tests) addTest(t);
    testsChanged();
}

el.addTest.addEventListener("click", () => {
    addTest({ input: "", expected: "" }).querySelector(".test-input").focus();
    programChanged();
});

// ---- links ---------------------------------------------------------------------

// Once the program differs from the link's, the link is taken away: from the
// field and from the address bar.
function programChanged() {
    el.share.hidden = true;
    if (location.hash.startsWith(SHARE_PREFIX)) {
        window.history.replaceState(null, "", location.pathname + location.search);
    }
}
el.stdin.addEventListener("input", programChanged);

// Opens the program of a link; a fragment that is not one is left alone.
async function openShared(hash) {
    if (!hash.startsWith(SHARE_PREFIX)) return false;
    let shared;
    try {
        shared = await decodeShare(hash.slice(SHARE_PREFIX.length));
    } catch (e) {
        showNotice("This link's program cannot be read (" + e.message + "); the page opened as usual.");
        return false;
    }
    if (!offered.has(shared.lang)) {
        showNotice("This link is for the language \u201c" + shared.lang + "\u201d, which " +
            (document.body.dataset.languages === "service" ? "the service does not offer." : "this page does not know."));
        return false;
    }
    selectLanguage(shared.lang, { code: shared.code, input: shared.input });
    setTests(shared.tests);
    return true;
}

el.copyLink.addEventListener("click", async () => {
    const fragment = SHARE_PREFIX + await encodeShare({
        lang: current, code: view.state.doc.toString(), input: el.stdin.value, tests: readTests(),
    });
    window.history.replaceState(null, "", fragment);
    el.link.value = location.href;
    el.share.hidden = false;
    let copied = false;
    try {
        await navigator.clipboard.writeText(location.href);
        copied = true;
    } catch { /* no clipboard here (file:// or denied): the field is selected instead */ }
    el.linkStatus.textContent = copied ? "Copied" : "Copy it from the field";
    if (!copied) el.link.select();
});

window.addEventListener("hashchange", () => { openShared(location.hash); });

// ---- running ---------------------------------------------------------------

function showNotice(text) {
    el.notice.textContent = text;
    el.notice.hidden = false;
}

function showNote(lines) {
    if (lines.length === 0) return;
    el.note.textContent = lines.join("\n");
    el.note.hidden = false;
}

function clearResult() {
    for (const e of [el.runStatus, el.runTime, el.runCpu, el.runMemory, el.runFlags, el.elapsed,
        el.stdout, el.stderr, el.notice, el.note, el.buildStatus, el.buildStdout, el.buildStderr, el.results]) {
        e.replaceChildren();
    }
    el.notice.hidden = true;
    el.note.hidden = true;
    el.build.hidden = true;
    el.build.open = false;
    el.build.removeAttribute("data-outcome");
    el.streams.hidden = false;
    el.results.hidden = true;
    el.console.hidden = true;
    el.output.removeAttribute("data-outcome");
}

// Each finished attempt bumps data-finished, so a watcher can tell one
// answer from the next.
function settle(state) {
    el.output.dataset.state = state;
    el.output.dataset.finished = String(Number(el.output.dataset.finished || 0) + 1);
}

function flagMarks(step) {
    return flags(step).map((text) => {
        const mark = document.createElement("span");
        mark.className = "flag";
        mark.textContent = text;
        return mark;
    });
}

const text = (v) => (typeof v === "string" ? v : "");

// What a run's marks mean, prefixed with the test's name when there are tests.
function runNotes(r, prefix, info) {
    const notes = [];
    if (r.timed_out) {
        const limit = info.timeout !== null && info.timeout !== undefined ? "the " + info.timeout + " s" : "the time";
        notes.push(prefix + "Time-out: the program ran past " + limit + " that " + info.name +
            " allows, so it was stopped.");
    } else if (r.signal === 9) {
        notes.push(prefix + "SIGKILL: the box ends a program this way, most often when it goes over its " +
            "memory limit" + (info.memory ? " (" + info.memory + ")" : "") + ".");
    }
    if (r.truncated) {
        const stopped = r.exit_code == null && r.signal == null && !r.timed_out;
        notes.push(prefix + "The output was cut short: the program wrote more than the service keeps, " +
            "and the rest was dropped" + (stopped ? "; the program was stopped there." : "."));
    }
    return notes;
}

function showBuild(b) {
    el.build.hidden = false;
    el.build.dataset.outcome = endedWell(b) ? "ok" : "fail";
    el.buildStatus.textContent = describeEnding(b) + (Number.isFinite(b.time_ms) ? " \u00b7 " + formatMs(b.time_ms) : "");
    el.buildStatus.append(...flagMarks(b));
    el.buildStdout.textContent = text(b.stdout);
    el.buildStderr.textContent = text(b.stderr);
    // A compiler seldom writes to stdout: that pane shows only when it did.
    el.buildStdout.parentElement.hidden = text(b.stdout) === "";
    // Open when there is something to read: a failure, or the compiler's warnings.
    el.build.open = !endedWell(b) || text(b.stderr) !== "";
}

// One card per test: its verdict, figures, output, and what it should have
// given when it failed.
function testCard(r, i, test) {
    const item = document.createElement("li");
    item.className = "result";
    item.dataset.passed = r.passed === true ? "true" : r.passed === false ? "false" : "none";
    const head = document.createElement("div");
    head.className = "result-head";
    const verdict = document.createElement("span");
    verdict.className = "verdict";
    verdict.textContent = r.passed === true ? "passed" : r.passed === false ? "failed" : "ran";
    const title = document.createElement("span");
    title.className = "title";
    title.textContent = "Test " + (i + 1) + (r.passed === null || r.passed === undefined ? " (no expected output)" : "");
    head.append(verdict, title);
    for (const [label, value, cls] of figures(r)) {
        const field = document.createElement("span");
        field.className = "field " + cls;
        const l = document.createElement("span");
        l.className = "label";
        l.textContent = label;
        const v = document.createElement("span");
        v.className = "value";
        v.textContent = value;
        field.append(l, v);
        head.append(field);
    }
    const marks = document.createElement("span");
    marks.className = "flags";
    marks.append(...flagMarks(r));
    head.append(marks);

    const streams = document.createElement("div");
    streams.className = "streams";
    const pane = (name, content) => {
        const box = document.createElement("div");
        box.className = "pane";
        const h = document.createElement("h3");
        h.className = "label";
        h.textContent = name;
        const pre = document.createElement("pre");
        pre.className = name;
        pre.textContent = content;
        box.append(h, pre);
        streams.append(box);
    };
    pane("stdout", text(r.stdout));
    if (r.passed === false && test && typeof test.expected === "string") pane("expected", test.expected);
    if (text(r.stderr) !== "") pane("stderr", text(r.stderr));
    item.append(head, streams);
    return item;
}

// Shows a run's answer: the build when there is one, then the run (or a card
// per test).
function showAnswer(answer, info, tests) {
    const notes = [];
    const b = answer.build;
    if (b) showBuild(b);
    if (b && !endedWell(b)) {
        el.runStatus.textContent = "build " + describeEnding(b);
        el.streams.hidden = true;
        notes.push("The build did not succeed, so nothing was run: its output is shown under build.");
        showNote(notes);
        return "fail";
    }
    const runs = answer.runs;
    if (tests.length === 0) {
        const r = runs[0];
        if (!r) {
            el.runStatus.textContent = "no run";
            showNote(["The service's answer holds no run."]);
            return "fail";
        }
        const fields = { ending: el.runStatus, time: el.runTime, cpu: el.runCpu, memory: el.runMemory };
        for (const [, value, cls] of figures(r)) fields[cls].textContent = value;
        el.runFlags.append(...flagMarks(r));
        el.stdout.textContent = text(r.stdout);
        el.stderr.textContent = text(r.stderr);
        showNote(runNotes(r, "", info));
        return endedWell(r) ? "ok" : "fail";
    }

    el.streams.hidden = true;
    el.results.hidden = false;
    el.results.replaceChildren(...runs.map((r, i) => testCard(r, i, tests[i])));
    const count = (p) => runs.filter(p).length;
    const passed = count((r) => r.passed === true);
    const failed = count((r) => r.passed === false);
    const unchecked = count((r) => r.passed !== true && r.passed !== false);
    const parts = [];
    if (passed) parts.push(passed + " passed");
    if (failed) parts.push(failed + " failed");
    if (unchecked) parts.push(unchecked + " without expected output");
    el.runStatus.textContent = parts.join(" \u00b7 ") || "no tests ran";
    runs.forEach((r, i) => notes.push(...runNotes(r, "Test " + (i + 1) + ": ", info)));
    showNote(notes);
    return failed === 0 && runs.length > 0 && runs.every(endedWell) ? "ok" : "fail";
}

async function run() {
    if (running) return;
    closeConsole("the program was run with Run");
    clearResult();
    // A page that fell back on its own language list asks again, in case the
    // service has come up since.
    if (document.body.dataset.languages === "built") loadLanguages();

    let endpoint;
    try {
        endpoint = endpointFor(el.service.value, "/api/v2/run");
    } catch (e) {
        el.output.dataset.outcome = "fail";
        showNotice("The service address \u201c" + el.service.value + "\u201d is not valid: " + e.message);
        settle("error");
        return;
    }

    // The button says how long the run has taken so far, and stays disabled
    // until the answer is in.
    running = true;
    el.run.disabled = true;
    el.consoleRun.disabled = true;
    el.output.dataset.state = "running";
    el.output.setAttribute("aria-busy", "true");
    const started = performance.now();
    const tick = () => { el.run.textContent = "Running\u2026 " + ((performance.now() - started) / 1000).toFixed(1) + " s"; };
    tick();
    const ticker = setInterval(tick, 100);
    const info = offered.get(current);
    const tests = readTests();
    const request = { lang: current, code: view.state.doc.toString() };
    if (tests.length > 0) {
        request.tests = tests.map(({ input, expected }) => (expected === null ? { input } : { input, expected }));
    } else {
        request.input = el.stdin.value;
    }

    const finish = (state, outcome) => {
        clearInterval(ticker);
        el.elapsed.textContent = formatMs(performance.now() - started);
        if (outcome) el.output.dataset.outcome = outcome;
        settle(state);
        el.output.removeAttribute("aria-busy");
        el.run.disabled = false;
        el.consoleRun.disabled = false;
        el.run.textContent = "Run";
        running = false;
    };

    let response, body;
    try {
        response = await fetch(endpoint, {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify(request),
        });
    } catch {
        showNotice("Cannot reach the service at " + endpoint + ".\n" +
            "Is it running, and is the address right? (make playground starts one and gives this page its address.)");
        finish("error", "fail");
        return;
    }
    try {
        body = await response.text();
    } catch {
        showNotice("The connection to " + endpoint + " broke off while reading the answer.");
        finish("error", "fail");
        return;
    }

    let answer = null;
    try { answer = JSON.parse(body); } catch { /* not JSON: a refusal, shown below */ }
    if (response.ok && isRunAnswer(answer)) {
        finish("done", showAnswer(answer, info, tests));
        return;
    }
    const refusal = refusalOf(answer);
    el.runStatus.textContent = "HTTP " + response.status + (refusal ? " \u00b7 " + refusal.kind : "");
    showNotice(refusal ? describeError(response.status, refusal) : describeRefusal(response.status, body));
    finish("error", "fail");
}

el.run.addEventListener("click", run);

// ---- the console: one run streamed into a terminal, with input typed there --

// Shows how the console's run went in the status line, as a run's answer is
// shown: the ending and figures, badges and notes; a refusal in the red box.
function consoleState(state, detail) {
    el.console.dataset.state = state;
    const live = state === "connecting" || state === "running";
    el.stop.disabled = !live;
    if (live) {
        el.runStatus.textContent = state === "connecting" ? "connecting\u2026" : "running\u2026";
        return;
    }
    el.output.removeAttribute("aria-busy");
    if (state === "ended") {
        const { end, stopped } = detail;
        const fields = { ending: el.runStatus, time: el.runTime, cpu: el.runCpu, memory: el.runMemory };
        for (const [, value, cls] of figures(end)) fields[cls].textContent = value;
        if (end.step === "build") el.runStatus.textContent = "build " + describeEnding(end);
        else if (stopped && end.signal === 9) el.runStatus.textContent = "stopped";
        el.runFlags.append(...flagMarks(end));
        el.output.dataset.outcome = endedWell(end) ? "ok" : "fail";
        if (end.step === "build") showNote(["The build did not succeed, so nothing was run: its output is in the console."]);
        else if (!stopped) showNote(runNotes(end, "", offered.get(consoleLang) ?? { name: consoleLang }));
        return;
    }
    // Closed without an end message: refused, failed, or given up here.
    if (detail.local) {
        el.runStatus.textContent = "closed";
        return;
    }
    el.output.dataset.outcome = "fail";
    const { code, reason, error, opened } = detail;
    if (error) {
        el.runStatus.textContent = error.kind;
        showNotice(describeKind(error.kind) + "\nThe service said (" + error.kind + "): " + error.message +
            (reason ? "\nIt closed the console: " + reason : ""));
    } else if (!opened) {
        el.runStatus.textContent = "not connected";
        showNotice("Cannot open a console at " + consoleEndpoint + ".\nIs the service running, is the address " +
            "right, and is it new enough to have /api/v2/connect?");
    } else {
        el.runStatus.textContent = "closed (" + code + ")";
        showNotice("The console's connection closed before the run ended (" + code + (reason ? ": " + reason : "") + ").");
    }
}

const terminal = new Console(el.terminal, { state: consoleState });
// The console's whole text, from the terminal's buffer (it draws only the
// rows in view), for scripts that drive the page.
window.playground.consoleText = () => terminal.text();
let consoleLang = null;
let consoleEndpoint = "";

function closeConsole(why) {
    terminal.close(why);
}

// Runs the program on screen in the console: its output as it comes, and what
// is typed there as its standard input. The Standard input field and the
// tests belong to Run.
function runInConsole() {
    if (running) return;
    clearResult();
    el.streams.hidden = true;
    el.console.hidden = false;
    el.output.dataset.state = "console";
    el.output.setAttribute("aria-busy", "true");
    if (document.body.dataset.languages === "built") loadLanguages();
    try {
        consoleEndpoint = socketUrl(endpointFor(el.service.value, "/api/v2/connect"));
    } catch (e) {
        closeConsole("the service address is not valid");
        el.console.hidden = true;
        el.output.dataset.outcome = "fail";
        el.output.removeAttribute("aria-busy");
        showNotice("The service address \u201c" + el.service.value + "\u201d is not valid: " + e.message);
        return;
    }
    consoleLang = current;
    terminal.start(consoleEndpoint, { lang: current, code: view.state.doc.toString() });
    // On a narrow screen the console is below the editor: it comes into view
    // (the terminal draws only while it is in view).
    el.console.scrollIntoView({ block: "nearest" });
}

el.consoleRun.addEventListener("click", runInConsole);
el.stop.addEventListener("click", () => {
    terminal.stop();
    terminal.focus();
});
window.addEventListener("pagehide", () => closeConsole("the page was left"));

// ---- start: the service's languages, then a link's program or the default
// language's sample ------------------------------------------------------------

(async () => {
    await loadLanguages();
    if (!(await openShared(location.hash))) selectLanguage(defaultLanguage());
    document.body.dataset.ready = "true";
})();
