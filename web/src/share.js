// A program in a link: the JSON array [lang, code, input], compressed with
// deflate-raw and written in base64url, so that it fits in a URL fragment
// and never leaves the browser (a fragment is not sent to the page's server).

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

export async function encodeShare({ lang, code, input }) {
    const json = new TextEncoder().encode(JSON.stringify([lang, code, input]));
    return toBase64url(await pipe(json, new CompressionStream("deflate-raw")));
}

// Throws when the text is not a program written by encodeShare.
export async function decodeShare(text) {
    let json;
    try {
        json = new TextDecoder("utf-8", { fatal: true })
            .decode(await pipe(fromBase64url(text), new DecompressionStream("deflate-raw")));
    } catch {
        throw new Error("the data is damaged or cut short");
    }
    const value = JSON.parse(json);
    if (!Array.isArray(value) || value.length !== 3 || !value.every((v) => typeof v === "string")) {
        throw new Error("the data is not a program");
    }
    const [lang, code, input] = value;
    return { lang, code, input };
}
