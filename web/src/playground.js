// The playground page: a CodeMirror editor per language, standard input, a
// Run button that POSTs to the service's /api/run, and links that carry the
// language, code and input in the URL fragment. Bundled by web/build.mjs.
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
import { languages, support } from "zembo:languages";
import { decodeShare, encodeShare } from "./share.js";
import { describeRefusal, describeEnvelope, splitCutMarker } from "./result.js";

const DEFAULT_SERVICE = "127.0.0.1:8000";
const STORAGE_KEY = "zembo.playground.service";
const DEFAULT_LANG = "python";
const SHARE_PREFIX = "#code=";

const byLang = new Map(languages.map((l) => [l.lang, l]));
const $ = (id) => document.getElementById(id);
const el = {
    service: $("service"), lang: $("lang"), limits: $("limits"), sample: $("sample"),
    copyLink: $("copy-link"), share: $("share"), link: $("link"), linkStatus: $("link-status"),
    run: $("run"), editor: $("editor"), stdin: $("stdin"), output: $("output"),
    statusCode: $("status-code"), statusMsg: $("status-msg"), elapsed: $("elapsed"),
    notice: $("notice"), note: $("note"), stdout: $("stdout"), stderr: $("stderr"),
};

// ---- the service address, remembered between visits -----------------------

function storedService() {
    try { return localStorage.getItem(STORAGE_KEY); } catch { return null; }
}
function storeService(value) {
    try { localStorage.setItem(STORAGE_KEY, value); } catch { /* storage off */ }
}

// "host:port" or "http(s)://host:port[/prefix]" -> the endpoint's URL.
function endpointFor(address) {
    let base = address.trim() || DEFAULT_SERVICE;
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(base)) base = "http://" + base;
    const url = new URL(base);
    if (url.protocol !== "http:" && url.protocol !== "https:") {
        throw new Error("the address must use http or https");
    }
    url.pathname = url.pathname.replace(/\/+$/, "") + "/api/run";
    url.search = "";
    url.hash = "";
    return url.href;
}

el.service.value = storedService() || DEFAULT_SERVICE;
el.service.addEventListener("input", () => storeService(el.service.value.trim()));

// ---- the editor --------------------------------------------------------------

let running = false;

// Ctrl/Cmd+Enter runs, before the editor's own binding (a blank line) sees it.
const runKey = Prec.highest(keymap.of([{ key: "Mod-Enter", run: () => { run(); return true; } }]));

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

// ---- languages: one draft (code with its undo history, and input) each ------

const drafts = new Map();
let current = null;

for (const l of languages) {
    const option = document.createElement("option");
    option.value = l.lang;
    option.textContent = l.name;
    el.lang.appendChild(option);
}

// Switches to `lang`: its draft when there is one, else its sample; or the
// given program (from a link), which replaces the draft.
function selectLanguage(lang, program) {
    if (current !== null) drafts.set(current, { state: view.state, input: el.stdin.value });
    current = lang;
    const info = byLang.get(lang);
    el.lang.value = lang;
    let draft = program ? null : drafts.get(lang);
    if (!draft) {
        const { code, input } = program ?? info.sample;
        draft = { state: editorState(lang, code), input };
    }
    view.setState(draft.state);
    el.stdin.value = draft.input;
    if (!program) programChanged();
    el.limits.textContent = info.timeout + " s \u00b7 " + info.memory;
}

el.lang.addEventListener("change", () => selectLanguage(el.lang.value));
el.sample.addEventListener("click", () => {
    const { code, input } = byLang.get(current).sample;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: code } });
    el.stdin.value = input;
    view.focus();
});

document.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !ev.defaultPrevented) {
        ev.preventDefault();
        run();
    }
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
    if (!byLang.has(shared.lang)) {
        showNotice("This link is for the language \u201c" + shared.lang + "\u201d, which this page does not offer.");
        return false;
    }
    selectLanguage(shared.lang, { code: shared.code, input: shared.input });
    return true;
}

el.copyLink.addEventListener("click", async () => {
    const fragment = SHARE_PREFIX + await encodeShare({
        lang: current, code: view.state.doc.toString(), input: el.stdin.value,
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

function formatElapsed(ms) {
    return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(2) + " s";
}

function showNotice(text) {
    el.notice.textContent = text;
    el.notice.hidden = false;
}

function showNote(lines) {
    if (lines.length === 0) return;
    el.note.textContent = lines.join("\n");
    el.note.hidden = false;
}

// A stream's text; the service's marker for output it cut short is set
// apart so that it cannot be mistaken for the program's own output.
function showStream(pre, text, name, notes) {
    pre.textContent = "";
    const { body, marker, limit } = splitCutMarker(text);
    pre.append(body);
    if (marker) {
        const cut = document.createElement("span");
        cut.className = "cut";
        cut.textContent = marker;
        pre.append(cut);
        notes.push(name + " was cut short: the program wrote more than " + limit +
            " bytes there, and the rest was dropped.");
    }
}

function clearResult() {
    for (const e of [el.statusCode, el.statusMsg, el.elapsed, el.stdout, el.stderr, el.notice, el.note]) {
        e.textContent = "";
    }
    el.notice.hidden = true;
    el.note.hidden = true;
    el.output.removeAttribute("data-outcome");
}

// Each finished attempt bumps data-finished, so a watcher can tell one
// answer from the next.
function settle(state) {
    el.output.dataset.state = state;
    el.output.dataset.finished = String(Number(el.output.dataset.finished || 0) + 1);
}

function isEnvelope(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v) &&
        typeof v.code === "number" && typeof v.msg === "string" && "data" in v;
}

async function run() {
    if (running) return;
    clearResult();

    let endpoint;
    try {
        endpoint = endpointFor(el.service.value);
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
    el.output.dataset.state = "running";
    el.output.setAttribute("aria-busy", "true");
    const started = performance.now();
    const tick = () => { el.run.textContent = "Running\u2026 " + ((performance.now() - started) / 1000).toFixed(1) + " s"; };
    tick();
    const ticker = setInterval(tick, 100);
    const info = byLang.get(current);

    const finish = (state, outcome) => {
        clearInterval(ticker);
        el.elapsed.textContent = formatElapsed(performance.now() - started);
        if (outcome) el.output.dataset.outcome = outcome;
        settle(state);
        el.output.removeAttribute("aria-busy");
        el.run.disabled = false;
        el.run.textContent = "Run";
        running = false;
    };

    let response, text;
    try {
        response = await fetch(endpoint, {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify({ lang: current, code: view.state.doc.toString(), input: el.stdin.value }),
        });
    } catch {
        showNotice("Cannot reach the service at " + endpoint + ".\n" +
            "Is it running, and is the address right? (make playground starts one on 127.0.0.1:8000.)");
        finish("error", "fail");
        return;
    }
    try {
        text = await response.text();
    } catch {
        showNotice("The connection to " + endpoint + " broke off while reading the answer.");
        finish("error", "fail");
        return;
    }

    let envelope = null;
    try { envelope = JSON.parse(text); } catch { /* not JSON: a refusal, shown below */ }
    if (!response.ok || !isEnvelope(envelope)) {
        el.statusCode.textContent = "HTTP " + response.status;
        showNotice(describeRefusal(response.status, text));
        finish("error", "fail");
        return;
    }

    el.statusCode.textContent = String(envelope.code);
    el.statusMsg.textContent = envelope.msg;
    const notes = [];
    const data = envelope.data;
    if (data && typeof data === "object") {
        showStream(el.stdout, typeof data.stdout === "string" ? data.stdout : "", "stdout", notes);
        showStream(el.stderr, typeof data.stderr === "string" ? data.stderr : "", "stderr", notes);
    }
    const words = describeEnvelope(envelope, info);
    if (words) notes.unshift(words);
    showNote(notes);
    finish("done", envelope.code === 0 ? "ok" : "fail");
}

el.run.addEventListener("click", run);

// ---- start: a link's program, or the default language's sample ---------------

(async () => {
    if (!(await openShared(location.hash))) {
        selectLanguage(byLang.has(DEFAULT_LANG) ? DEFAULT_LANG : languages[0].lang);
    }
    document.body.dataset.ready = "true";
})();
