// Builds the playground's script, web/dist/playground.js: the page's code
// (src/playground.js), CodeMirror and the console's terminal (xterm.js, its
// stylesheet written in as text) in one file, with the languages of lang/
// and the samples of samples/ written in at build time. The page lists the
// languages the service offers (GET /api/v2/languages); what is written in
// gives their editor modes and samples, and the list while the service cannot
// be reached. Also writes web/dist/languages.json, what went in, for the
// browser test and for readers.
//
//   cd web && npm ci && node build.mjs      (make playground does both)
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { modes } from "./modes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const dist = path.join(here, "dist");

function readJson(file) {
    try {
        return JSON.parse(fs.readFileSync(file, "utf8"));
    } catch (e) {
        throw new Error(`${path.relative(root, file)}: ${e.message}`);
    }
}

// One entry per template of lang/, in the order of their display names. The
// display name is the template's "name"; a template without one shows its key.
function readLanguages() {
    const keys = fs.readdirSync(path.join(root, "lang"))
        .filter((f) => f.endsWith(".json"))
        .map((f) => f.slice(0, -".json".length));
    const languages = keys.map((lang) => {
        const tpl = readJson(path.join(root, "lang", `${lang}.json`));
        const sampleFile = path.join(root, "samples", `${lang}.json`);
        const echo = fs.existsSync(sampleFile) ? readJson(sampleFile).echo : undefined;
        if (!echo) console.warn(`build: samples/${lang}.json has no echo program; ${lang} opens empty`);
        const name = typeof tpl.name === "string" && tpl.name.trim() ? tpl.name : lang;
        return {
            lang,
            name,
            timeout: tpl.timeout,
            memory: tpl.memory,
            mode: modes[lang] ? (modes[lang].legacy ? `legacy:${modes[lang].mode}` : modes[lang].from) : null,
            sample: { code: echo?.code ?? "", input: echo?.input ?? "" },
        };
    });
    return languages.sort((a, b) => a.name.localeCompare(b.name, "en", { sensitivity: "base" }));
}

// The module `zembo:languages`: the list, and per key a function that makes
// the editor's language support. Only the modes of shipped languages are
// imported, so the bundle carries no others.
function languagesModule(languages) {
    const imports = [];
    const makers = [];
    languages.forEach(({ lang }, i) => {
        const m = modes[lang];
        if (!m) return;
        if (m.legacy) {
            imports.push(`import { ${m.mode} as m${i} } from "@codemirror/legacy-modes/mode/${m.legacy}";`);
            makers.push(`  ${JSON.stringify(lang)}: () => StreamLanguage.define(m${i}),`);
        } else {
            imports.push(`import { ${m.use.map((u) => `${u} as m${i}_${u}`).join(", ")} } from "${m.from}";`);
            const make = m.use.reduce((expr, u) => expr.replace(new RegExp(`\\b${u}\\b`, "g"), `m${i}_${u}`), m.make);
            makers.push(`  ${JSON.stringify(lang)}: () => ${make},`);
        }
    });
    const list = languages.map(({ mode, ...rest }) => rest);
    return [
        `import { StreamLanguage } from "@codemirror/language";`,
        ...imports,
        `export const languages = ${JSON.stringify(list)};`,
        `export const support = {`,
        ...makers,
        `};`,
    ].join("\n");
}

const languages = readLanguages();
if (languages.length === 0) throw new Error("build: lang/ holds no templates");

await esbuild.build({
    entryPoints: [path.join(here, "src/playground.js")],
    bundle: true,
    format: "iife",
    minify: true,
    target: ["es2020"],
    legalComments: "linked",
    // xterm's stylesheet goes in as text and is added to the page by the
    // script, as CodeMirror adds its own: the page loads one file.
    loader: { ".css": "text" },
    outfile: path.join(dist, "playground.js"),
    logLevel: "warning",
    plugins: [{
        name: "zembo-languages",
        setup(build) {
            build.onResolve({ filter: /^zembo:languages$/ }, (args) => ({ path: args.path, namespace: "zembo" }));
            build.onLoad({ filter: /.*/, namespace: "zembo" }, () => ({
                contents: languagesModule(languages),
                resolveDir: here,
                loader: "js",
            }));
        },
    }],
});
fs.writeFileSync(path.join(dist, "languages.json"), JSON.stringify(languages, null, 2) + "\n");

const plain = languages.filter((l) => !l.mode).map((l) => l.lang);
const size = fs.statSync(path.join(dist, "playground.js")).size;
console.log(`build: web/dist/playground.js (${Math.round(size / 1024)} KiB), ${languages.length} languages` +
    (plain.length ? `; plain text: ${plain.join(", ")}` : ""));
