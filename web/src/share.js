// A program in a link: the JSON array [lang, code, input], or with tests
// [lang, code, input, tests] where each test is [input] or [input, expected],
// compressed with deflate-raw and written in base64url, so that it fits in a
// URL fragment and never leaves the browser (a fragment is not sent to the
// page's server). A program without tests is written as before tests existed,
// so links old and new open alike.

function toBase64url(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64url(text) {
    if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error("not base64url");
    const binary = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

async function pipe(bytes, transform) {
    const stream = new Blob([bytes]).stream().pipeThrough(transform);
    return new Uint8Array(await new Response(stream).arrayBuffer());
}

export async function encodeShare({ lang, code, input, tests = [] }) {
    const value = [lang, code, input];
    if (tests.length > 0) {
        value.push(tests.map((t) => (typeof t.expected === "string" ? [t.input, t.expected] : [t.input])));
    }
    const json = new TextEncoder().encode(JSON.stringify(value));
    return toBase64url(await pipe(json, new CompressionStream("deflate-raw")));
}

// Throws when the text is not a program written by encodeShare.
export async function decodeShare(text) {
    let value;
    try {
        value = JSON.parse(new TextDecoder("utf-8", { fatal: true })
            .decode(await pipe(fromBase64url(text), new DecompressionStream("deflate-raw"))));
    } catch {
        throw new Error("the data is damaged or cut short");
    }
    const isString = (v) => typeof v === "string";
    const isTest = (t) => Array.isArray(t) && (t.length === 1 || t.length === 2) && t.every(isString);
    if (!Array.isArray(value) || (value.length !== 3 && value.length !== 4) ||
        !value.slice(0, 3).every(isString) ||
        (value.length === 4 && !(Array.isArray(value[3]) && value[3].every(isTest)))) {
        throw new Error("the data is not a program");
    }
    const [lang, code, input, tests = []] = value;
    return {
        lang, code, input,
        tests: tests.map(([testInput, expected]) => ({ input: testInput, expected: expected ?? null })),
    };
}
