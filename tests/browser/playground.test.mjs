// The playground page (web/playground.html with its script built from web/)
// in Debian's Chromium, headless, driven by playwright-core. The page is
// served from one port and the built service listens on another, so every run
// is a cross-origin request with a preflight; a last check loads the page from
// file:// (origin "null").
//
//   node tests/browser/playground.test.mjs --binary build/src/zembo_code \
//        --source . --output build/test-output --screenshots build/screenshots
//
// Builds the page's script first (node web/build.mjs; web/node_modules comes
// from scripts/browser_setup.sh). Needs /usr/bin/chromium, a Docker engine
// that answers and the sandbox images: without them the tests fail, they are
// not skipped. The three screenshots the README shows go to --screenshots
// (build/screenshots by default), the others to --output: a test run changes
// no committed file. `make screenshots` copies the three into docs/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    binary: { type: "string" },
    source: { type: "string", default: path.resolve(here, "../..") },
    output: { type: "string" },
    screenshots: { type: "string" },
  },
});
const sourceDir = path.resolve(opts.source);
const binary = path.resolve(opts.binary ?? path.join(sourceDir, "build/src/zembo_code"));
const outputDir = path.resolve(opts.output ?? path.join(sourceDir, "build/test-output"));
const screenshotDir = path.resolve(opts.screenshots ?? path.join(sourceDir, "build/screenshots"));
const webDir = path.join(sourceDir, "web");
const pagePath = path.join(webDir, "playground.html");
const CHROMIUM = "/usr/bin/chromium";
const RUN_WAIT_MS = 90_000; // upper bound for one run to come back (java compiles)
const OUTPUT_LIMIT = 4096; // the service's RUN_OUTPUT_LIMIT here, so that a cut is cheap to provoke
const TIMEOUT_TEXT = "运行超时";
const RUN_SECONDS = 20; // the service's time limit for every language here

// ---- what the page is built from -----------------------------------------------

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// lang/*.json with the display name (the template's "name", else the key) and
// the echo sample of samples/<key>.json.
function shippedLanguages() {
  return fs.readdirSync(path.join(sourceDir, "lang"))
    .filter((f) => f.endsWith(".json"))
    .sort()
    .map((f) => {
      const lang = f.slice(0, -5);
      const tpl = readJson(path.join(sourceDir, "lang", f));
      const echo = readJson(path.join(sourceDir, "samples", f)).echo;
      return { lang, name: tpl.name ?? lang, timeout: tpl.timeout, memory: tpl.memory, echo };
    });
}

// The build's own account of what went in (web/dist/languages.json).
function builtLanguages() {
  return readJson(path.join(webDir, "dist/languages.json"));
}

// The keys the README's playground section names as edited without highlighting.
function readmePlainTextKeys() {
  const readme = fs.readFileSync(path.join(sourceDir, "README.md"), "utf8");
  const m = readme.match(/^\s*Plain text \(no highlighting\): (.*)$/m);
  assert.ok(m, "the README has no line \"Plain text (no highlighting): …\"");
  return m[1].split(",").map((s) => s.replace(/[`.\s]/g, "")).filter(Boolean);
}

test("the page is built from lang/ and samples/; unhighlighted keys are named in the README", async () => {
  const build = spawnSync(process.execPath, [path.join(webDir, "build.mjs")], { encoding: "utf8", timeout: 120_000 });
  assert.equal(build.status, 0, `node web/build.mjs failed:\n${build.stdout}${build.stderr}`);
  const built = builtLanguages();
  const shipped = shippedLanguages();
  assert.deepEqual(built.map((l) => l.lang).sort(), shipped.map((s) => s.lang));
  for (const s of shipped) {
    const b = built.find((l) => l.lang === s.lang);
    assert.deepEqual(
      { name: b.name, timeout: b.timeout, memory: b.memory, code: b.sample.code, input: b.sample.input },
      { name: s.name, timeout: s.timeout, memory: s.memory, code: s.echo.code, input: s.echo.input },
      s.lang);
  }
  const { modes } = await import(pathToFileURL(path.join(webDir, "modes.mjs")).href);
  const named = readmePlainTextKeys();
  for (const key of named) assert.equal(modes[key], undefined, `the README names ${key}, which has a mode`);
  for (const l of built.filter((l) => !l.mode)) {
    assert.ok(named.includes(l.lang), `${l.lang} is plain text but the README does not name it`);
  }
});

// ---- helpers -------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: "127.0.0.1" });
    sock.once("connect", () => { sock.destroy(); resolve(true); });
    sock.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Serves the files of `root` on 127.0.0.1 at a free port.
function serveDirectory(root) {
  const types = { ".html": "text/html; charset=utf-8", ".png": "image/png", ".css": "text/css", ".js": "text/javascript" };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(root, "." + rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// ---- the browser tests ----------------------------------------------------------

describe("playground page in Chromium", { timeout: 560_000 }, () => {
  let workdir, profile, service, serviceLog = "", web, context, page, servicePort, webOrigin;
  const pageErrors = [];
  const samples = new Map();

  before(async () => {
    assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing (bash scripts/browser_setup.sh installs it)`);
    assert.ok(fs.existsSync(binary), `the service ${binary} is not built`);
    assert.ok(fs.existsSync(path.join(webDir, "dist/playground.js")), "the page's script is not built");
    const info = spawnSync("docker", ["info"], { timeout: 30_000, stdio: "ignore" });
    assert.equal(info.status, 0, "the Docker engine does not answer `docker info` (bash scripts/engine.sh starts it)");
    for (const l of shippedLanguages()) samples.set(l.lang, l.echo);

    // The service, in a working directory of its own with lang/ and logging.yaml.
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), "zembo-playground-"));
    // Time limits are raised to RUN_SECONDS: on a loaded machine a container
    // can take seconds to start, and only the time-out test means to reach one.
    fs.mkdirSync(path.join(workdir, "lang"));
    for (const f of fs.readdirSync(path.join(sourceDir, "lang")).filter((f) => f.endsWith(".json"))) {
      const tpl = readJson(path.join(sourceDir, "lang", f));
      tpl.timeout = Math.max(tpl.timeout, RUN_SECONDS);
      fs.writeFileSync(path.join(workdir, "lang", f), JSON.stringify(tpl));
    }
    fs.copyFileSync(path.join(sourceDir, "logging.yaml"), path.join(workdir, "logging.yaml"));
    servicePort = await freePort();
    service = spawn(binary, [], {
      cwd: workdir,
      env: {
        ...process.env, HOST: "127.0.0.1", PORT: String(servicePort),
        RUN_OUTPUT_LIMIT: String(OUTPUT_LIMIT),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    service.stdout.on("data", (d) => { serviceLog += d; });
    service.stderr.on("data", (d) => { serviceLog += d; });
    let exited = null;
    service.once("exit", (code, signal) => { exited = { code, signal }; });
    for (let i = 0; i < 200 && !(await connects(servicePort)); i++) {
      assert.equal(exited, null, `the service ended at start-up:\n${serviceLog}`);
      await sleep(100);
    }
    assert.ok(await connects(servicePort), `the service does not listen on ${servicePort}:\n${serviceLog}`);

    // The page, from another port: another origin.
    web = await serveDirectory(webDir);
    webOrigin = `http://127.0.0.1:${web.address().port}`;

    // Chromium with a fresh profile; nothing but loopback is reached.
    const { chromium } = await import("playwright-core");
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "zembo-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      colorScheme: "light",
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ],
    });
    page = context.pages()[0] ?? await context.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    fs.mkdirSync(outputDir, { recursive: true });
    fs.mkdirSync(screenshotDir, { recursive: true });
  });

  after(async () => {
    await context?.close().catch(() => {});
    if (service && service.exitCode === null) service.kill("SIGKILL");
    await new Promise((r) => (web ? web.close(r) : r()));
    for (const d of [workdir, profile]) if (d) fs.rmSync(d, { recursive: true, force: true });
  });

  async function open(p, url) {
    await p.goto(url);
    await p.waitForSelector("body[data-ready=true] .cm-content");
  }

  async function newPage() {
    const p = await context.newPage();
    p.on("pageerror", (e) => pageErrors.push(String(e)));
    return p;
  }

  // The editor's whole text (CodeMirror draws only the lines in view).
  function editorText(p = page) {
    return p.evaluate(() => window.playground.editor.state.doc.toString());
  }

  // Replaces the editor's text the way a paste does.
  async function setCode(code, p = page) {
    await p.click(".cm-content");
    await p.keyboard.press("ControlOrMeta+a");
    await p.keyboard.insertText(code);
    assert.equal(await editorText(p), code, "the editor took the code");
  }

  async function setProgram(lang, code, input, p = page) {
    await p.selectOption("#lang", lang);
    await setCode(code, p);
    await p.fill("#stdin", input);
  }

  // Starts a run (Run, or Ctrl+Enter in the editor) and waits until the page
  // has settled that attempt. `during` sees the page while the run is out.
  async function run({ p = page, key = false, during } = {}) {
    const seen = await p.$eval("#output", (o) => Number(o.dataset.finished || 0));
    if (key) {
      await p.click(".cm-content");
      await p.keyboard.press("Control+Enter");
    } else {
      await p.click("#run");
    }
    if (during) await during(p);
    await p.waitForFunction(
      (n) => Number(document.getElementById("output").dataset.finished || 0) > n,
      seen, { timeout: RUN_WAIT_MS });
    return p.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const shown = (id) => (document.getElementById(id).hidden ? null : text(id));
      return {
        state: document.getElementById("output").dataset.state,
        code: text("status-code"),
        msg: text("status-msg"),
        elapsed: text("elapsed"),
        stdout: text("stdout"),
        stderr: text("stderr"),
        notice: shown("notice"),
        note: shown("note"),
        markup: ["stdout", "stderr", "notice", "note", "status-msg"]
          .reduce((n, id) => n + document.getElementById(id).querySelectorAll("*").length, 0),
        button: document.getElementById("run").disabled,
      };
    });
  }

  const noHorizontalScroll = (p) => p.evaluate(() =>
    document.documentElement.scrollWidth <= document.documentElement.clientWidth);

  test("loads, lists the shipped languages by name and remembers the service address", async () => {
    await open(page, `${webOrigin}/playground.html`);
    const options = await page.$$eval("#lang option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.map(([v]) => v).sort(), shippedLanguages().map((s) => s.lang));
    for (const s of shippedLanguages()) {
      assert.ok(options.some(([v, t]) => v === s.lang && t === s.name), `${s.lang} shown as ${s.name}`);
    }
    assert.equal(await page.inputValue("#lang"), "python");
    assert.equal(await editorText(), samples.get("python").code);
    assert.equal(await page.inputValue("#stdin"), samples.get("python").input);
    assert.equal(await page.inputValue("#service"), "127.0.0.1:8000", "default address in a fresh profile");

    await page.fill("#service", `127.0.0.1:${servicePort}`);
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), `127.0.0.1:${servicePort}`, "address kept across a reload");
  });

  test("typing: the language's indentation, Shift+Tab outdents, Esc then Tab leaves the editor", async () => {
    await page.selectOption("#lang", "python");
    await page.click(".cm-content");
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.press("Delete");
    await page.keyboard.type("def greet(name):");
    await page.keyboard.press("Enter"); // python indents the body by itself
    await page.keyboard.type("return name");
    assert.equal(await editorText(), "def greet(name):\n    return name");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await editorText(), "def greet(name):\nreturn name");
    await page.keyboard.press("Tab");
    assert.equal(await editorText(), "def greet(name):\n    return name");
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("cm-content")), true,
      "Tab indents and keeps the focus");
    // Brackets close themselves, and an undo takes the typing back.
    await page.keyboard.press("End");
    await page.keyboard.type(".upper(");
    assert.equal(await editorText(), "def greet(name):\n    return name.upper()");
    await page.keyboard.press("ControlOrMeta+z");
    assert.notEqual(await editorText(), "def greet(name):\n    return name.upper()");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "stdin");
  });

  test("every language opens with its sample and input, highlighted where a mode exists", async () => {
    const built = new Map(builtLanguages().map((l) => [l.lang, l]));
    for (const s of shippedLanguages().filter((s) => s.lang !== "python")) {
      await page.selectOption("#lang", s.lang);
      assert.equal(await editorText(), s.echo.code, `${s.lang}: its sample`);
      assert.equal(await page.inputValue("#stdin"), s.echo.input, `${s.lang}: its input`);
      assert.equal(await page.textContent("#limits"), `${s.timeout} s · ${s.memory}`);
      const tokens = await page.$$eval(".cm-content [class*=tok-]", (es) => es.length);
      if (built.get(s.lang).mode) {
        assert.ok(tokens > 0, `${s.lang}: no highlighted token in its sample`);
      } else {
        assert.equal(tokens, 0, `${s.lang}: plain text has no tokens`);
      }
    }
    // A compiled and an interpreted language, token by token.
    const tokensOf = () => page.$$eval(".cm-content [class*=tok-]",
      (es) => es.map((e) => `${[...e.classList].filter((c) => c.startsWith("tok-")).join(".")}:${e.textContent}`));
    await page.selectOption("#lang", "c");
    const c = await tokensOf();
    for (const t of ["tok-keyword:return", "tok-typeName:int", "tok-typeName:char"]) assert.ok(c.includes(t), `c: ${t} in ${c}`);
    assert.ok(c.some((t) => t.startsWith("tok-string:")), `c: a string in ${c}`);
    await page.selectOption("#lang", "python");
    const python = await tokensOf();
    assert.ok(python.includes("tok-keyword:def"), `python: ${python}`);
    assert.ok(python.includes("tok-keyword:return"), `python: ${python}`);
  });

  test("keeps each language's draft; Sample brings the sample back", async () => {
    await setProgram("python", "print('draft')\n", "in\n");
    await page.selectOption("#lang", "c");
    assert.equal(await editorText(), samples.get("c").code);
    await page.selectOption("#lang", "python");
    assert.equal(await editorText(), "print('draft')\n");
    assert.equal(await page.inputValue("#stdin"), "in\n");
    await page.click("#sample");
    assert.equal(await editorText(), samples.get("python").code);
    assert.equal(await page.inputValue("#stdin"), samples.get("python").input);
  });

  test("Ctrl+Enter runs python with stdin and shows stdout and stderr as text", async () => {
    const input = 'héllo <b>wörld</b> & "quotes"\n<img src=x onerror=alert(1)>';
    await setProgram("python",
      "import sys\ntext = sys.stdin.read()\nprint(text.upper())\n" +
      "print('lines:', len(text.splitlines()), file=sys.stderr)\n",
      input);
    const r = await run({ key: true });
    assert.equal(r.notice, null);
    assert.equal(r.note, null);
    assert.equal(r.state, "done");
    assert.equal(`${r.code} ${r.msg}`, "0 success");
    assert.equal(r.stdout, input.toUpperCase() + "\n");
    assert.equal(r.stderr, "lines: 2\n");
    assert.equal(r.markup, 0, "output must be text, not markup");
    assert.match(r.elapsed, /^\d+(\.\d+)? m?s$/);
    assert.equal(r.button, false, "Run is enabled again");
    assert.equal(await editorText(), "import sys\ntext = sys.stdin.read()\nprint(text.upper())\n" +
      "print('lines:', len(text.splitlines()), file=sys.stderr)\n", "Ctrl+Enter ran, it added no line");
  });

  test("the samples of a compiled and an interpreted language run to their output", async () => {
    for (const lang of ["c", "bash", "python"]) { // python last: the wide screenshot shows it
      await page.selectOption("#lang", lang);
      await page.click("#sample");
      const r = await run();
      assert.equal(r.notice, null, lang);
      assert.equal(`${r.code} ${r.msg}`, "0 success", lang);
      assert.equal(r.stderr, "", lang);
      assert.equal(r.stdout, samples.get(lang).stdout, lang);
    }
    assert.equal(await noHorizontalScroll(page), true);
    await page.screenshot({ path: path.join(screenshotDir, "playground.png") });
  });

  test("shows the compiler's complaint for c code that does not compile", async () => {
    await setProgram("c", "int main(void) { return undefined_name; }\n", "");
    const r = await run();
    assert.equal(`${r.code} ${r.msg}`, "0 success");
    assert.equal(r.stdout, "");
    assert.match(r.stderr, /error:.*undefined_name/);
    assert.equal(await page.isVisible("#stderr"), true);
  });

  test("a link opens the same language, code and input in a new page and runs to the same output", async () => {
    const code = "import sys\n# ünïcödé and a tab:\t<tag>\nfor line in sys.stdin:\n    print(line.strip()[::-1])\n";
    const input = "olleh\ndlrow\n";
    await setProgram("python", code, input);
    const here = await run();
    assert.equal(here.stdout, "hello\nworld\n");
    await page.selectOption("#lang", "bash"); // what is on screen now must not matter
    await page.selectOption("#lang", "python");
    await page.click("#copy-link");
    await page.waitForFunction(() => document.getElementById("link").value.includes("#code="));
    const link = await page.inputValue("#link");
    assert.ok(link.startsWith(`${webOrigin}/playground.html#code=`), link);
    assert.ok(link.length < 400, `the link is compressed (${link.length} characters)`);

    const other = await newPage();
    try {
      await open(other, link);
      assert.equal(await other.inputValue("#lang"), "python");
      assert.equal(await editorText(other), code);
      assert.equal(await other.inputValue("#stdin"), input);
      const there = await run({ p: other });
      assert.deepEqual({ code: there.code, stdout: there.stdout, stderr: there.stderr },
        { code: here.code, stdout: here.stdout, stderr: here.stderr });

      // Once the program is edited, the address no longer claims it.
      assert.ok((await other.evaluate(() => location.hash)).startsWith("#code="));
      await other.click(".cm-content");
      await other.keyboard.press("ControlOrMeta+End");
      await other.keyboard.type("# edited");
      assert.equal(await other.evaluate(() => location.hash), "");

      // A damaged link says so and opens the page as usual.
      await other.goto("about:blank");
      await open(other, `${webOrigin}/playground.html#code=AAAA${link.slice(-5)}`);
      assert.match(await other.textContent("#notice"), /cannot be read/);
      assert.equal(await other.inputValue("#lang"), "python");
    } finally {
      await other.close();
    }
  });

  test("marks output that the service cut short", async () => {
    await setProgram("python", `print("x" * ${OUTPUT_LIMIT * 2})\n`, "");
    const r = await run();
    assert.equal(`${r.code} ${r.msg}`, "0 success");
    const marker = `[输出超过${OUTPUT_LIMIT}字节，已截断]\n`;
    assert.ok(r.stdout.endsWith("\n" + marker), r.stdout.slice(-80));
    assert.equal(await page.textContent("#stdout .cut"), marker);
    assert.equal(await page.isVisible("#stdout .cut"), true);
    assert.match(r.note, new RegExp(`^stdout was cut short: the program wrote more than ${OUTPUT_LIMIT} bytes`));
  });

  test(`shows ${TIMEOUT_TEXT} and says what it means; Run waits for the answer`, async () => {
    await setProgram("python", "while True:\n    pass\n", "");
    let during;
    const r = await run({
      during: async (p) => {
        during = await p.$eval("#run", (b) => ({ disabled: b.disabled, text: b.textContent }));
      },
    });
    assert.equal(during.disabled, true, "Run is disabled while the run is out");
    assert.match(during.text, /^Running… \d+\.\d s$/);
    assert.equal(r.notice, null);
    assert.equal(`${r.code} ${r.msg}`, `1 ${TIMEOUT_TEXT}`);
    assert.equal(r.stdout, "");
    assert.equal(r.stderr, "");
    assert.match(r.note, /^Time-out: the program ran past the 5 s that .* allows/);
    assert.equal(r.button, false);
    assert.match(await page.textContent("#output"), new RegExp(TIMEOUT_TEXT));
    await page.screenshot({ path: path.join(outputDir, "playground-timeout.png") });
  });

  test("says in plain words that a request over the body limit (413) was refused", async () => {
    await setProgram("python", "print(1)\n", "");
    // 9 MiB typed key by key would take minutes: the field gets its value at once.
    await page.$eval("#stdin", (e, n) => { e.value = "x".repeat(n); }, 9 * 1024 * 1024);
    const r = await run();
    await page.fill("#stdin", "");
    assert.equal(r.state, "error");
    assert.equal(r.code, "HTTP 413");
    assert.match(r.notice, /^Too large: the service refused the request \(HTTP 413\)/);
    assert.match(r.notice, /The service said: Failed to buffer the request body: length limit exceeded$/);
    assert.equal(await page.isVisible("#notice"), true);
    await page.screenshot({ path: path.join(outputDir, "playground-413.png") });
  });

  test("says so when the service cannot be reached", async () => {
    const closed = await freePort(); // nothing listens there
    await page.fill("#service", `127.0.0.1:${closed}`);
    await setProgram("python", "print(1)\n", "");
    const r = await run();
    assert.equal(r.state, "error");
    assert.match(r.notice, new RegExp(`^Cannot reach the service at http://127\\.0\\.0\\.1:${closed}/api/run\\.`));
    assert.equal(r.code, "");
    assert.equal(r.stdout, "");
    assert.equal(await page.isVisible("#notice"), true);
    await page.fill("#service", `127.0.0.1:${servicePort}`);
  });

  test("phone width: no horizontal scrolling, also with a long line and long output", async () => {
    const phone = await newPage();
    try {
      await phone.setViewportSize({ width: 360, height: 740 });
      await open(phone, `${webOrigin}/playground.html`);
      await phone.fill("#service", `127.0.0.1:${servicePort}`);
      assert.equal(await noHorizontalScroll(phone), true, "as opened");
      const long = "print('" + "wide ".repeat(60) + "')";
      await setProgram("python", `import sys\n${long}\nprint(sys.stdin.readline().strip())\n`, "zembo\n", phone);
      const r = await run({ p: phone });
      assert.equal(`${r.code} ${r.msg}`, "0 success");
      assert.equal(await noHorizontalScroll(phone), true, "with a long line and its output");
      await phone.selectOption("#lang", "python");
      await phone.click("#sample");
      await run({ p: phone });
      await phone.screenshot({ path: path.join(screenshotDir, "playground-phone.png"), fullPage: true });
    } finally {
      await phone.close();
    }
  });

  test("dark mode follows the system's preference", async () => {
    const dark = await newPage();
    try {
      await dark.emulateMedia({ colorScheme: "dark" });
      await open(dark, `${webOrigin}/playground.html`);
      await dark.fill("#service", `127.0.0.1:${servicePort}`);
      const luminance = (selector) => dark.$eval(selector, (e) => {
        const [r, g, b] = getComputedStyle(e).backgroundColor.match(/\d+/g).map(Number);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      });
      assert.ok(await luminance("body") < 0.2, "dark page");
      assert.ok(await luminance(".cm-editor") < 0.2, "dark editor");
      const ink = await dark.$eval(".cm-content", (e) => getComputedStyle(e).color.match(/\d+/g).map(Number));
      assert.ok(ink[0] > 180, `light text in the editor (${ink})`);
      await run({ p: dark });
      await dark.screenshot({ path: path.join(screenshotDir, "playground-dark.png") });
    } finally {
      await dark.close();
    }
  });

  test("works from a file:// page", async () => {
    const filePage = await newPage();
    try {
      await open(filePage, pathToFileURL(pagePath).href);
      await filePage.fill("#service", `http://127.0.0.1:${servicePort}/`);
      await setProgram("python", "print(input()[::-1])\n", "olleh\n", filePage);
      const r = await run({ p: filePage });
      assert.equal(r.notice, null);
      assert.equal(`${r.code} ${r.msg}`, "0 success");
      assert.equal(r.stdout, "hello\n");
    } finally {
      await filePage.close();
    }
  });

  test("no script errors on the page", () => {
    assert.deepEqual(pageErrors, []);
  });
});
