// What the service's answers mean, in plain words.

// The service ends a stream it cut short with this line (RUN_OUTPUT_LIMIT).
const CUT_MARKER = /\n\[输出超过(\d+)字节，已截断\]\n$/;

// Splits a stream into the program's output and the service's marker, if any.
export function splitCutMarker(text) {
    const m = CUT_MARKER.exec(text);
    if (!m) return { body: text, marker: null, limit: null };
    return { body: text.slice(0, m.index + 1), marker: m[0].slice(1), limit: Number(m[1]) };
}

const REFUSALS = {
    400: "The request did not reach the service whole (HTTP 400), so nothing was run. Try again.",
    413: "Too large: the service refused the request (HTTP 413) because the code and input " +
        "together are more than it accepts, so nothing was run. Shorten the code or the input.",
    415: "Refused: the service did not accept the request's content type (HTTP 415), so nothing " +
        "was run. This page sends JSON; something between the page and the service changed the request.",
    422: "Refused: the service could not read the request as a program to run (HTTP 422), so " +
        "nothing was run.",
    503: "The service is busy (HTTP 503): too many runs are waiting already, so this one was not " +
        "taken. Try again in a moment.",
};

// The words for an answer that is not a run's envelope.
export function describeRefusal(status, body) {
    const words = REFUSALS[status] ??
        (status >= 200 && status < 300
            ? "The service answered HTTP " + status + " with something other than a run's result."
            : "The service answered HTTP " + status + ", so nothing was run.");
    return body.trim() ? words + "\nThe service said: " + body.trim() : words;
}

// The words for an envelope that is not a success, or null for a success.
export function describeEnvelope(envelope, info) {
    const { code, msg } = envelope;
    if (code === 0) return null;
    if (code === 2) return "The service has no template for this language.";
    if (msg === "运行超时") {
        return "Time-out: the program ran past the " + info.timeout + " s that " + info.name +
            " allows, so it was stopped and its output was dropped.";
    }
    if (msg.startsWith("提交的代码太长")) return "The code is longer than the service accepts (400 KB); nothing was run.";
    if (msg.startsWith("输入的太长")) return "The input is longer than the service accepts (20 KB); nothing was run.";
    if (msg.startsWith("运行模板不正确")) return "The service's template for this language is faulty; nothing was run.";
    return "The run did not complete; the service's reason is shown as msg above.";
}
