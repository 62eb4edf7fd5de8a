// The console: one run over a WebSocket to /api/v2/connect, shown in a
// terminal (xterm.js) as its output comes, with the user's input typed into
// the same terminal while the program runs.
//
// The terminal edits a line locally (echo, Backspace) and sends it when Enter
// is pressed, as a program reading a line from a terminal expects. Ctrl+D
// ends the program's input, Ctrl+C sends it SIGINT, and stop() sends SIGKILL:
// a Stop button should end a program at once, whatever it does with the
// polite signals (Ctrl+C is there for those).
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import xtermCss from "@xterm/xterm/css/xterm.css";
import { describeEnding, endedWell, figures, flags } from "./result.js";

// xterm's own stylesheet, before the page's so that the page's rules win.
function addStylesheet() {
    const style = document.createElement("style");
    style.textContent = xtermCss;
    const first = document.head.querySelector("style");
    if (first) first.before(style);
    else document.head.append(style);
}

// "http://host:port/prefix/api/v2/connect" -> the same on ws:, https -> wss:.
export function socketUrl(httpUrl) {
    const url = new URL(httpUrl);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    return url.href;
}

// Columns a character takes in the terminal: two for the wide East Asian
// ranges and most emoji, so that Backspace rubs out the whole of one.
function columns(ch) {
    const c = ch.codePointAt(0);
    return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
        (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff) ||
        (c >= 0x20000 && c <= 0x3fffd) ? 2 : 1;
}

// What the close codes of the connection mean when no end message came.
const CLOSES = {
    1000: "closed",
    1001: "the service is going away",
    1006: "the connection was lost",
    1008: "refused",
    1011: "the service failed",
    1013: "the service is busy; try again later",
};

// ANSI styles of what the console itself writes, told apart from the
// program's output.
const STYLE = {
    ok: "\x1b[1;32m",
    fail: "\x1b[1;31m",
    info: "\x1b[2m",
    input: "\x1b[1m",
    stderr: "\x1b[31m",
    reset: "\x1b[0m",
};

// The terminal's colours from the page's stylesheet (its variables), so that
// dark mode is the stylesheet's alone here too.
function theme() {
    const css = getComputedStyle(document.documentElement);
    const v = (name) => css.getPropertyValue(name).trim();
    return {
        background: v("--code-bg"),
        foreground: v("--ink"),
        cursor: v("--ink"),
        cursorAccent: v("--code-bg"),
        selectionBackground: v("--selection"),
        red: v("--bad"),
        brightRed: v("--bad"),
        green: v("--ok"),
        brightGreen: v("--ok"),
        yellow: v("--warn"),
        brightYellow: v("--warn"),
        blue: v("--accent"),
        brightBlue: v("--accent"),
        magenta: v("--tok-keyword"),
        cyan: v("--tok-type"),
        white: v("--muted"),
        brightBlack: v("--muted"),
    };
}

// The page's console pane: a terminal in `host`, and at most one session at a
// time. `hooks.state(state, detail)` hears each change of state:
// "connecting", "running", "ended" (with the end message), "closed" (with
// {code, reason, error}: the connection ended without an end message).
export class Console {
    constructor(host, hooks) {
        this.host_ = host;
        this.hooks_ = hooks;
        this.term_ = null;
        this.session_ = null;
    }

    // The terminal is made when first shown: xterm measures its font then.
    terminal_() {
        if (this.term_) return this.term_;
        addStylesheet();
        Terminal.strings.promptLabel = "Console input";
        const css = getComputedStyle(document.documentElement);
        const term = new Terminal({
            convertEol: true,
            cursorBlink: true,
            fontFamily: css.getPropertyValue("--mono").trim() || "monospace",
            fontSize: 13,
            lineHeight: 1.2,
            scrollback: 5000,
            screenReaderMode: true,
            theme: theme(),
        });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.open(this.host_);
        // Tab moves the focus on, so the keyboard is never caught here;
        // Ctrl/Cmd+Enter are the page's (run, run in a console); Ctrl+C with a
        // selection copies it.
        term.attachCustomKeyEventHandler((ev) => {
            if (ev.key === "Tab" && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return false;
            if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) return false;
            if (ev.key === "c" && ev.ctrlKey && term.hasSelection()) return false;
            return true;
        });
        term.onData((data) => this.session_?.input(data));
        new ResizeObserver(() => { if (this.host_.offsetParent !== null) fit.fit(); }).observe(this.host_);
        matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
            term.options.theme = theme();
        });
        fit.fit();
        this.term_ = term;
        return term;
    }

    // Starts a run: clears the terminal, connects to `url` and sends `request`
    // as the first message. A session still open is closed first.
    start(url, request) {
        this.close("a new run started");
        const term = this.terminal_();
        term.reset();
        term.focus();
        this.session_ = new Session(term, url, request, this.hooks_);
    }

    // Ends the program (SIGKILL); before the connection is open, gives it up.
    stop() {
        this.session_?.stop();
    }

    // Closes the connection, saying why in the terminal; the service ends the
    // run when the client goes away.
    close(why) {
        this.session_?.close(why);
        this.session_ = null;
    }

    focus() {
        this.term_?.focus();
    }

    // The terminal's whole text, lines joined by "\n" (a line wrapped at the
    // edge is joined back), without trailing blank lines. Trailing spaces are
    // dropped, but not those before the cursor: a prompt's "? " stays whole.
    text() {
        if (!this.term_) return "";
        const buffer = this.term_.buffer.active;
        const cursorLine = buffer.baseY + buffer.cursorY;
        const lines = [];
        for (let i = 0; i < buffer.length; i++) {
            const line = buffer.getLine(i);
            let s = line.translateToString(true);
            if (i === cursorLine && buffer.cursorX > s.length) s = line.translateToString(false, 0, buffer.cursorX);
            if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += s;
            else lines.push(s);
        }
        while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
        return lines.join("\n");
    }
}

// The status line of an end message: how the step ended and its figures,
// e.g. "exit 0 · time 1.02 s · cpu 20 ms · memory 8.1 MiB".
export function endLine(end, stopped) {
    const parts = figures(end).map(([label, value], i) => (i === 0 ? value : label + " " + value));
    if (end.step === "build") parts[0] = "build " + describeEnding(end);
    else if (stopped && end.signal === 9) parts[0] = "stopped: " + describeEnding(end);
    for (const f of flags(end)) if (f !== "timed out") parts.push(f);
    if (end.step === "build") parts.push("nothing was run");
    return parts.join(" \u00b7 ");
}

// One connection: its socket, the line being typed, and what was written
// last (so the console's own lines start on a line of their own).
class Session {
    constructor(term, url, request, hooks) {
        this.term_ = term;
        this.hooks_ = hooks;
        this.url_ = url;
        this.line_ = [];
        this.queue_ = [];
        this.inputOpen_ = true;
        this.atLineStart_ = true;
        this.ended_ = false;
        this.closed_ = false;
        this.opened_ = false;
        this.stopped_ = false;
        this.hooks_.state("connecting");
        try {
            this.ws_ = new WebSocket(url);
        } catch (e) {
            this.ws_ = null;
            this.finish_({ code: null, reason: "", error: "the address cannot be used: " + e.message });
            return;
        }
        this.ws_.onopen = () => {
            this.opened_ = true;
            this.ws_.send(JSON.stringify(request));
            for (const m of this.queue_) this.ws_.send(m);
            this.queue_ = [];
            if (!this.closed_) this.hooks_.state("running");
        };
        this.ws_.onmessage = (ev) => this.message_(ev.data);
        this.ws_.onclose = (ev) => this.closedBy_(ev.code, ev.reason);
    }

    // `shown` is what the text shows, without its styles.
    write_(text, shown = text) {
        if (text === "") return;
        this.term_.write(text);
        this.atLineStart_ = shown.endsWith("\n");
    }

    // A line of the console's own, in `style`, on a line of its own.
    say_(style, text) {
        this.write_((this.atLineStart_ ? "" : "\n") + STYLE.reset + style + text + STYLE.reset + "\n");
    }

    send_(message) {
        if (this.closed_ || this.ended_) return;
        const text = JSON.stringify(message);
        if (this.opened_) this.ws_.send(text);
        else this.queue_.push(text);
    }

    message_(data) {
        if (this.closed_) return; // closed here: the terminal is another run's now
        let m;
        try { m = JSON.parse(data); } catch { m = null; }
        if (m === null || typeof m !== "object") {
            this.say_(STYLE.fail, "The service sent something that is not a console message.");
            return;
        }
        if (m.type === "stdout" && typeof m.data === "string") {
            this.write_(m.data);
        } else if (m.type === "stderr" && typeof m.data === "string") {
            // Coloured, and reset after: the program's own styles stay within.
            if (m.data !== "") this.write_(STYLE.stderr + m.data + STYLE.reset, m.data);
        } else if (m.type === "end") {
            this.ended_ = true;
            this.inputOpen_ = false;
            this.say_(endedWell(m) ? STYLE.ok : STYLE.fail, "\u2500\u2500 " + endLine(m, this.stopped_) + " \u2500\u2500");
            this.write_("\x1b[?25l"); // no cursor once nothing more can be typed
            this.hooks_.state("ended", { end: m, stopped: this.stopped_ });
        } else if (m.type === "error") {
            this.error_ = { kind: String(m.kind ?? "error"), message: String(m.message ?? "") };
            this.say_(STYLE.fail, "error (" + this.error_.kind + "): " + this.error_.message);
        }
    }

    closedBy_(code, reason) {
        if (this.closed_) return;
        this.finish_({ code, reason });
    }

    // The connection is over; unless an end message said how the run went,
    // the console says how the connection ended.
    finish_({ code, reason, error }) {
        this.closed_ = true;
        this.inputOpen_ = false;
        if (this.ended_ && code === 1000) return;
        const detail = { code, reason, error: this.error_ ?? null, opened: this.opened_ };
        if (error) {
            this.say_(STYLE.fail, "Cannot connect: " + error);
        } else if (!this.opened_) {
            this.say_(STYLE.fail, "Cannot connect to " + this.url_ + " (close " + code + ").");
        } else if (!this.ended_) {
            const why = reason || CLOSES[code] || "closed";
            this.say_(STYLE.fail, "\u2500\u2500 connection closed (" + code + "): " + why + " \u2500\u2500");
        }
        this.write_("\x1b[?25l");
        if (!this.ended_) this.hooks_.state("closed", detail);
    }

    // Closed from the page: the run is given up.
    close(why) {
        if (this.closed_) return;
        this.closed_ = true;
        this.inputOpen_ = false;
        this.ws_?.close(1000, why);
        if (!this.ended_) {
            this.say_(STYLE.info, "\u2500\u2500 console closed: " + why + " \u2500\u2500");
            this.write_("\x1b[?25l");
            this.hooks_.state("closed", { code: 1000, reason: why, error: null, opened: this.opened_, local: true });
        }
    }

    stop() {
        if (this.closed_ || this.ended_) return;
        if (!this.opened_) {
            this.close("stopped before the run started");
            return;
        }
        this.stopped_ = true;
        this.send_({ type: "signal", signal: "SIGKILL" });
    }

    // What the user typed (a key, or a paste): Enter sends the line with its
    // "\n", Backspace takes back the last character, Ctrl+D ends the input
    // (the line typed so far goes first), Ctrl+C sends SIGINT and drops the
    // line. Lines completed by one paste go as one message. Other control
    // keys and escape sequences (arrows) are ignored: there is no cursor to
    // move within the line.
    input(data) {
        if (this.closed_ || this.ended_) return;
        let send = "";
        let echo = "";
        for (const ch of data.startsWith("\x1b") ? "" : data) {
            if (!this.inputOpen_) break;
            if (ch === "\r" || ch === "\n") {
                send += this.line_.join("") + "\n";
                this.line_ = [];
                echo += "\n";
            } else if (ch === "\x7f" || ch === "\b") {
                const last = this.line_.pop();
                if (last !== undefined) echo += columns(last) === 2 ? "\b\b  \b\b" : "\b \b";
            } else if (ch === "\x04") {
                send += this.line_.join("");
                this.line_ = [];
                echo += "^D\n";
                this.inputOpen_ = false;
            } else if (ch === "\x03") {
                this.line_ = [];
                echo += "^C\n";
                this.flush_(echo, send);
                echo = "";
                send = "";
                this.send_({ type: "signal", signal: "SIGINT" });
            } else if (ch >= " " || ch === "\t") {
                this.line_.push(ch);
                echo += STYLE.input + ch + STYLE.reset;
            }
        }
        this.flush_(echo, send);
        if (!this.inputOpen_ && !this.endSent_) {
            this.endSent_ = true;
            this.send_({ type: "stdin_end" });
        }
    }

    flush_(echo, send) {
        this.write_(echo);
        if (send !== "") this.send_({ type: "stdin", data: send });
    }
}
