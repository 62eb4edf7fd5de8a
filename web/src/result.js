// What the service's answers mean, in plain words: the figures of a run, the
// ending of a program, and the refusals of /api/v2.

// Linux's signal numbers, for the ones a program meets in the box.
const SIGNALS = {
    1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 4: "SIGILL", 5: "SIGTRAP", 6: "SIGABRT", 7: "SIGBUS",
    8: "SIGFPE", 9: "SIGKILL", 10: "SIGUSR1", 11: "SIGSEGV", 12: "SIGUSR2", 13: "SIGPIPE",
    14: "SIGALRM", 15: "SIGTERM", 24: "SIGXCPU", 25: "SIGXFSZ", 31: "SIGSYS",
};

export function formatMs(ms) {
    return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(2) + " s";
}

// 1572864 -> "1.5 MiB": binary units, one decimal below ten.
export function formatBytes(bytes) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit++;
    }
    if (unit === 0) return bytes + " B";
    const text = value < 10 ? value.toFixed(1).replace(/\.0$/, "") : String(Math.round(value));
    return text + " " + units[unit];
}

// How a program (or a build) ended: "exit 0", "signal 11 (SIGSEGV)", "timed out",
// "stopped at the output limit".
export function describeEnding(step) {
    if (step.timed_out) return "timed out";
    if (Number.isInteger(step.signal)) {
        const name = SIGNALS[step.signal];
        return "signal " + step.signal + (name ? " (" + name + ")" : "");
    }
    if (Number.isInteger(step.exit_code)) return "exit " + step.exit_code;
    // The service stops a program whose output runs over its limit.
    if (step.truncated) return "stopped at the output limit";
    return "ended (no status)";
}

// A step that ended by itself with status 0.
export function endedWell(step) {
    return !step.timed_out && step.signal == null && step.exit_code === 0;
}

// The figures shown beside a run or a build, as [label, text, class] rows; a
// figure the service does not know (null) is left out.
export function figures(step) {
    const rows = [["status", describeEnding(step), "ending"]];
    if (Number.isFinite(step.time_ms)) rows.push(["time", formatMs(step.time_ms), "time"]);
    if (Number.isFinite(step.cpu_ms)) rows.push(["cpu", formatMs(step.cpu_ms), "cpu"]);
    if (Number.isFinite(step.memory_bytes)) rows.push(["memory", formatBytes(step.memory_bytes), "memory"]);
    return rows;
}

// The marks of a step: what the service had to do to it.
export function flags(step) {
    const marks = [];
    if (step.timed_out) marks.push("timed out");
    if (step.truncated) marks.push("truncated");
    return marks;
}

// Is this a run's answer from /api/v2/run?
export function isRunAnswer(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v) && Array.isArray(v.runs) &&
        (v.build === null || v.build === undefined || typeof v.build === "object");
}

// The `error` of a refusal's JSON body, or null when the body is not one.
export function refusalOf(v) {
    if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
    const e = v.error;
    if (e === null || typeof e !== "object" || typeof e.kind !== "string" || typeof e.message !== "string") return null;
    return e;
}

// What each kind of refusal means; the service's message follows it.
const KINDS = {
    malformed_json: "The request did not reach the service whole, so nothing was run. Try again.",
    unknown_language: "The service has no template for this language (any more), so nothing was run. " +
        "The language list is reloaded from the service when its address changes or the page is reloaded.",
    too_large: "Too large: the code, an input or the whole request is more than the service accepts, " +
        "so nothing was run. Shorten it.",
    unsupported_media_type: "Refused: the service did not accept the request's content type, so nothing " +
        "was run. This page sends JSON; something between the page and the service changed the request.",
    bad_member: "Refused: the service could not take the request as it is, so nothing was run.",
    bad_code: "Refused: the service found nothing in the code that this language needs (for Java, a class), " +
        "so nothing was run.",
    bad_template: "The service's template for this language is faulty; nothing was run.",
    run_failed: "The service could not carry out the run.",
    line_full: "The service is busy: too many runs are waiting already, so this one was not taken. " +
        "Try again in a moment.",
    engine_unavailable: "The service cannot start its containers right now, so nothing was run.",
};

// The plain words for a refusal's kind.
export function describeKind(kind) {
    return KINDS[kind] ?? "The service refused the run.";
}

// The words for a refusal with a JSON body.
export function describeError(status, error) {
    return describeKind(error.kind) + "\nThe service said (HTTP " + status + ", " + error.kind + "): " + error.message;
}

const STATUSES = {
    400: "The request did not reach the service whole (HTTP 400), so nothing was run. Try again.",
    404: "The service has no /api/v2/run (HTTP 404): it is older than this page, or the address " +
        "points elsewhere.",
    413: "Too large: the service refused the request (HTTP 413), so nothing was run. Shorten the " +
        "code or the input.",
    503: "The service is busy (HTTP 503), so this run was not taken. Try again in a moment.",
};

// The words for an answer that is neither a run's result nor a JSON refusal.
export function describeRefusal(status, body) {
    const words = STATUSES[status] ??
        (status >= 200 && status < 300
            ? "The service answered HTTP " + status + " with something other than a run's result."
            : "The service answered HTTP " + status + ", so nothing was run.");
    return body.trim() ? words + "\nThe service said: " + body.trim() : words;
}

// The language list of /api/v2/languages, checked member by member; throws
// when the answer is not one.
export function readLanguageList(value) {
    if (!Array.isArray(value)) throw new Error("the answer is not a list");
    return value.map((l) => {
        if (l === null || typeof l !== "object" || typeof l.lang !== "string" || !l.lang) {
            throw new Error("a member has no lang");
        }
        return {
            lang: l.lang,
            name: typeof l.name === "string" && l.name.trim() ? l.name : l.lang,
            timeout: Number.isFinite(l.timeout) ? l.timeout : null,
            memory: typeof l.memory === "string" ? l.memory : null,
            tests: l.tests === true,
        };
    });
}
