// The playground page (web/playground.html with its script built from web/)
// in Debian's Chromium, headless, driven by playwright-core. The page is
// served from one port and the built service listens on another, so every
// request (the language list, the runs) is a cross-origin one; a last check
// loads the page from file:// (origin "null"). One check serves the page the
// way `make playground` does (scripts/playground.sh).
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
import zlib from "node:zlib";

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

// A port nothing listens on, claimed as the C++ tests claim theirs (see
// tests/service_process.cpp): from below the kernel's ephemeral range, with a
// lock on a file named after it that lasts as long as this process. Node has no
// flock of its own: flock(1) locks the descriptor it inherits, whose lock stays
// with the descriptor kept open here.
const portLocks = "/tmp/zembo-test-ports";
const claimedPorts = []; // the lock files' descriptors, open until the process ends

async function freePort() {
  fs.mkdirSync(portLocks, { recursive: true });
  try {
    fs.chmodSync(portLocks, 0o1777); // every user's tests share it; its maker sets that
  } catch {}
  const high = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]);
  for (let port = 10000; port < high; port++) {
    let fd;
    try {
      fd = fs.openSync(path.join(portLocks, String(port)), "a");
    } catch {
      continue; // another user's lock file
    }
    const locked = spawnSync("flock", ["-n", "3"], { stdio: ["ignore", "ignore", "ignore", fd] });
    if (locked.status === 0 && (await bindable(port))) {
      claimedPorts.push(fd);
      return port;
    }
    fs.closeSync(fd);
  }
  throw new Error(`no free port below ${high}`);
}

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "0.0.0.0", () => srv.close(() => resolve(true)));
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

// Serves the files of `root` on 127.0.0.1 at a free port; `generated` maps a
// path to a function giving its text, or null for a missing file.
function serveDirectory(root, generated = {}) {
  const types = { ".html": "text/html; charset=utf-8", ".png": "image/png", ".css": "text/css", ".js": "text/javascript" };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (rel in generated) {
      const body = generated[rel]();
      if (body === null) res.writeHead(404).end();
      else res.writeHead(200, { "content-type": types[path.extname(rel)] }).end(body);
      return;
    }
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

// A figure as shown ("4 ms", "1.23 s", "1.5 MiB") against the service's
// number: equal as far as the digits shown go (half the last digit's place).
function shownAs(text, unitSizes) {
  const m = /^(\d+)(?:\.(\d+))? (\S+)$/.exec(text);
  assert.ok(m && m[3] in unitSizes, `"${text}" in one of ${Object.keys(unitSizes)}`);
  const unit = unitSizes[m[3]];
  return { value: Number(m[1] + "." + (m[2] ?? "0")) * unit, slack: 0.5 * 10 ** -(m[2]?.length ?? 0) * unit };
}
const DURATION = { ms: 1, s: 1000 };
const SIZE = { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3 };
function assertShows(text, units, number) {
  const { value, slack } = shownAs(text, units);
  assert.ok(Math.abs(value - number) <= slack, `"${text}" shows ${number}`);
}

// A link's fragment the way pages before tests wrote it: [lang, code, input],
// deflate-raw, base64url.
function oldStyleFragment(lang, code, input) {
  return "#code=" + zlib.deflateRawSync(Buffer.from(JSON.stringify([lang, code, input]))).toString("base64url");
}
function decodeFragment(link) {
  const data = new URL(link).hash.slice("#code=".length);
  return JSON.parse(zlib.inflateRawSync(Buffer.from(data, "base64url")).toString("utf8"));
}

// ---- the browser tests ----------------------------------------------------------

describe("playground page in Chromium", { timeout: 560_000 }, () => {
  let workdir, profile, service, serviceLog = "", web, context, page, servicePort, webOrigin;
  let pageConfig = null; // what the page's server hands out as dist/config.js (null: no file)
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

    // The page, from another port: another origin. Its dist/config.js is the
    // test's to give, whatever web/dist/ holds.
    web = await serveDirectory(webDir, {
      "/dist/config.js": () => (pageConfig === null ? null : `window.zemboPlayground = ${JSON.stringify(pageConfig)};`),
    });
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

  const serviceAddress = () => `127.0.0.1:${servicePort}`;

  // The service's own answer, straight from Node.
  async function api(route, init) {
    const response = await fetch(`http://${serviceAddress()}${route}`, init);
    return { status: response.status, body: await response.text() };
  }
  async function serviceLanguages() {
    const { status, body } = await api("/api/v2/languages");
    assert.equal(status, 200, body);
    return JSON.parse(body);
  }

  async function open(p, url) {
    await p.goto(url);
    await p.waitForSelector("body[data-ready=true] .cm-content");
  }

  async function newPage() {
    const p = await context.newPage();
    p.on("pageerror", (e) => pageErrors.push(String(e)));
    return p;
  }

  // Where the page's language list came from once it has settled: "service"
  // or "built" (the page's own, while the service cannot be reached).
  async function listSource(p = page) {
    await p.waitForFunction(() => ["service", "built"].includes(document.body.dataset.languages));
    return p.evaluate(() => document.body.dataset.languages);
  }

  // A new service address, taken when the field is left.
  async function setService(address, p = page) {
    await p.fill("#service", address);
    await p.press("#service", "Tab");
    return listSource(p);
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

  // Adds a test in the panel; expected null leaves its box unticked.
  async function addTest(input, expected, p = page) {
    await p.click("#add-test");
    const item = p.locator("#tests > li").last();
    await item.locator(".test-input").fill(input);
    if (expected === null) await item.locator(".test-check").uncheck();
    else await item.locator(".test-expected").fill(expected);
  }

  // The tests as the panel holds them.
  function panelTests(p = page) {
    return p.$$eval("#tests > li", (items) => items.map((item) => ({
      title: item.querySelector(".test-title").textContent,
      input: item.querySelector(".test-input").value,
      expected: item.querySelector(".test-check").checked ? item.querySelector(".test-expected").value : null,
    })));
  }

  async function clearTests(p = page) {
    while (await p.locator("#tests > li").count()) await p.locator("#tests .remove-test").first().click();
  }

  // Starts a run (Run, or Ctrl+Enter in the editor) and waits until the page
  // has settled that attempt. `during` sees the page while the run is out.
  // `answer` is what the service answered the page, when it answered.
  async function run({ p = page, key = false, during } = {}) {
    const seen = await p.$eval("#output", (o) => Number(o.dataset.finished || 0));
    const answers = [];
    const onResponse = (res) => {
      if (res.request().method() === "POST" && res.url().endsWith("/api/v2/run")) answers.push(res);
    };
    p.on("response", onResponse);
    try {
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
    } finally {
      p.off("response", onResponse);
    }
    const res = answers.at(-1);
    let answer = null;
    if (res) {
      const text = await res.text();
      try { answer = { status: res.status(), body: JSON.parse(text) }; } catch { answer = { status: res.status(), body: text }; }
    }
    const shown = await p.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const shown = (id) => (document.getElementById(id).hidden ? null : text(id));
      const build = document.getElementById("build");
      return {
        state: document.getElementById("output").dataset.state,
        outcome: document.getElementById("output").dataset.outcome,
        status: text("run-status"),
        time: text("run-time"),
        cpu: text("run-cpu"),
        memory: text("run-memory"),
        flags: [...document.querySelectorAll("#run-flags .flag")].map((f) => f.textContent),
        elapsed: text("elapsed"),
        stdout: text("stdout"),
        stderr: text("stderr"),
        notice: shown("notice"),
        note: shown("note"),
        build: build.hidden ? null : {
          status: text("build-status"), open: build.open, stdout: text("build-stdout"), stderr: text("build-stderr"),
        },
        results: document.getElementById("results").hidden ? null
          : [...document.querySelectorAll("#results > li")].map((item) => {
            const pick = (sel) => item.querySelector(sel)?.textContent ?? null;
            return {
              passed: item.dataset.passed, verdict: pick(".verdict"), title: pick(".title"),
              status: pick(".ending .value"), time: pick(".time .value"), memory: pick(".memory .value"),
              stdout: pick("pre.stdout"), expected: pick("pre.expected"), stderr: pick("pre.stderr"),
            };
          }),
        markup: [...document.querySelectorAll("#stdout, #stderr, #notice, #note, #build-stderr, #results pre")]
          .reduce((n, e) => n + e.children.length, 0),
        button: document.getElementById("run").disabled,
      };
    });
    return { ...shown, answer };
  }

  const noHorizontalScroll = (p) => p.evaluate(() =>
    document.documentElement.scrollWidth <= document.documentElement.clientWidth);

  test("the default address: the one the page is served for, else 127.0.0.1:8000; a typed one is kept", async () => {
    await open(page, `${webOrigin}/playground.html`);
    assert.equal(await page.inputValue("#service"), "127.0.0.1:8000", "without dist/config.js, in a fresh profile");

    pageConfig = { service: serviceAddress() };
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), serviceAddress(), "the address of dist/config.js");
    assert.equal(await listSource(), "service");

    // An address typed over that default outlives a reload...
    const typed = `http://127.0.0.1:${servicePort}/`;
    assert.equal(await setService(typed), "service");
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), typed, "address kept across a reload");
    // ...but not a page served for another service, which starts with that one.
    const elsewhere = `127.0.0.1:${await freePort()}`;
    pageConfig = { service: elsewhere };
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), elsewhere);
    pageConfig = { service: serviceAddress() };
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), typed, "typed over this default, so kept for it");
    // Typing the default itself forgets the typed address.
    await setService(serviceAddress());
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.inputValue("#service"), serviceAddress());
  });

  test("lists the service's languages by name, as they are at the time", async () => {
    const listed = await serviceLanguages();
    assert.deepEqual(listed.map((l) => l.lang).sort(), shippedLanguages().map((s) => s.lang).sort());
    const options = await page.$$eval("#lang option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.map(([v, t]) => `${v}=${t}`).sort(), listed.map((l) => `${l.lang}=${l.name}`).sort());
    for (const s of shippedLanguages()) {
      assert.ok(options.some(([v, t]) => v === s.lang && t === s.name), `${s.lang} shown as ${s.name}`);
    }
    assert.equal(await page.inputValue("#lang"), "python");
    assert.equal(await editorText(), samples.get("python").code);
    assert.equal(await page.inputValue("#stdin"), samples.get("python").input);
    assert.equal(await page.isVisible("#service-state"), false, "no word of trouble");
    // The limits are the service's (raised here), not those the page was built with.
    const python = listed.find((l) => l.lang === "python");
    assert.equal(python.timeout, RUN_SECONDS);
    assert.equal(await page.textContent("#limits"), `${python.timeout} s · ${python.memory}`);

    // A template added to the service's lang/ shows at the next reload: by the
    // service's name, empty (the build has no sample for it), and it runs.
    const extra = path.join(workdir, "lang", "shout.json");
    const tpl = readJson(path.join(workdir, "lang", "bash.json"));
    fs.writeFileSync(extra, JSON.stringify({ ...tpl, name: "Shout (added to the service)" }));
    try {
      await page.reload();
      await page.waitForSelector("body[data-ready=true]");
      assert.equal(await listSource(), "service");
      assert.equal(await page.$eval("#lang option[value=shout]", (o) => o.textContent), "Shout (added to the service)");
      await page.selectOption("#lang", "shout");
      assert.equal(await editorText(), "");
      await setCode("echo shouted\n");
      const r = await run();
      assert.equal(r.notice, null);
      assert.equal(r.status, "exit 0");
      assert.equal(r.stdout, "shouted\n");
    } finally {
      fs.rmSync(extra, { force: true });
    }
    // Asked again (another spelling of the same address), the service no
    // longer has it: the page moves to the default language.
    assert.equal(await setService(`http://127.0.0.1:${servicePort}`), "service");
    assert.equal(await page.$$eval("#lang option[value=shout]", (os) => os.length), 0, "gone with its template");
    assert.equal(await page.inputValue("#lang"), "python");
    assert.equal(await editorText(), samples.get("python").code);
    assert.equal(await setService(serviceAddress()), "service");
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
    const listed = new Map((await serviceLanguages()).map((l) => [l.lang, l]));
    for (const s of shippedLanguages().filter((s) => s.lang !== "python")) {
      await page.selectOption("#lang", s.lang);
      assert.equal(await editorText(), s.echo.code, `${s.lang}: its sample`);
      assert.equal(await page.inputValue("#stdin"), s.echo.input, `${s.lang}: its input`);
      const l = listed.get(s.lang);
      assert.equal(await page.textContent("#limits"), `${l.timeout} s · ${l.memory}`);
      assert.equal(await page.textContent("#tests-hint"),
        l.tests ? "built once, then run once per test" : "each test runs the program from the start", s.lang);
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

  test("Ctrl+Enter runs python with stdin: stdout and stderr as text, the status, time, cpu and memory", async () => {
    const input = 'héllo <b>wörld</b> & "quotes"\n<img src=x onerror=alert(1)>';
    await setProgram("python",
      "import sys\ntext = sys.stdin.read()\nprint(text.upper())\n" +
      "print('lines:', len(text.splitlines()), file=sys.stderr)\n",
      input);
    const r = await run({ key: true });
    assert.equal(r.notice, null);
    assert.equal(r.note, null);
    assert.equal(r.state, "done");
    assert.equal(r.outcome, "ok");
    assert.equal(r.status, "exit 0");
    assert.equal(r.stdout, input.toUpperCase() + "\n");
    assert.equal(r.stderr, "lines: 2\n");
    assert.equal(r.markup, 0, "output must be text, not markup");
    assert.deepEqual(r.flags, []);
    assert.equal(r.build, null, "python has no build step");
    // The figures are the service's, in readable units.
    const [ran] = r.answer.body.runs;
    assert.equal(r.answer.body.build, null);
    assert.ok(Number.isInteger(ran.time_ms) && Number.isInteger(ran.cpu_ms) && Number.isInteger(ran.memory_bytes),
      `the service measured the run: ${JSON.stringify(ran)}`);
    assertShows(r.time, DURATION, ran.time_ms);
    assertShows(r.cpu, DURATION, ran.cpu_ms);
    assertShows(r.memory, SIZE, ran.memory_bytes);
    assert.ok(ran.memory_bytes > 1024 * 1024, "python takes more than a MiB");
    shownAs(r.elapsed, DURATION);
    assert.equal(r.button, false, "Run is enabled again");
    assert.equal(await editorText(), "import sys\ntext = sys.stdin.read()\nprint(text.upper())\n" +
      "print('lines:', len(text.splitlines()), file=sys.stderr)\n", "Ctrl+Enter ran, it added no line");
  });

  test("a program that exits 3, and one killed by a signal, say so", async () => {
    await setProgram("python", "import sys\nprint('leaving')\nsys.exit(3)\n", "");
    const exited = await run();
    assert.equal(exited.notice, null);
    assert.equal(exited.status, "exit 3");
    assert.equal(exited.outcome, "fail");
    assert.equal(exited.stdout, "leaving\n");

    await setProgram("python", "import os, signal, sys\nprint('crashing', flush=True)\n" +
      "os.kill(os.getpid(), signal.SIGSEGV)\n", "");
    const killed = await run();
    assert.equal(killed.notice, null);
    assert.deepEqual({ exit_code: killed.answer.body.runs[0].exit_code, signal: killed.answer.body.runs[0].signal },
      { exit_code: null, signal: 11 }, "the service reports the signal");
    assert.equal(killed.status, "signal 11 (SIGSEGV)");
    assert.equal(killed.outcome, "fail");
    assert.equal(killed.stdout, "crashing\n");
    await page.screenshot({ path: path.join(outputDir, "playground-signal.png") });
  });

  test("the samples of a compiled and an interpreted language run to their output", async () => {
    for (const lang of ["c", "bash", "python"]) { // python last: the wide screenshot shows it
      await page.selectOption("#lang", lang);
      await page.click("#sample");
      const r = await run();
      assert.equal(r.notice, null, lang);
      assert.equal(r.status, "exit 0", lang);
      assert.equal(r.stderr, "", lang);
      assert.equal(r.stdout, samples.get(lang).stdout, lang);
      if (lang === "c") assert.match(r.build.status, /^exit 0 · \d+(\.\d+)? m?s$/, "c: its build");
    }
    assert.equal(await noHorizontalScroll(page), true);
    await page.screenshot({ path: path.join(screenshotDir, "playground.png") });
  });

  test("shows the build's complaint for c code that does not compile, and runs nothing", async () => {
    assert.equal((await serviceLanguages()).find((l) => l.lang === "c").tests, true,
      "lang/c.json has a build step (build and run)");
    await setProgram("c", "int main(void) { return undefined_name; }\n", "");
    const r = await run();
    assert.equal(r.notice, null);
    assert.equal(r.outcome, "fail");
    assert.match(r.status, /^build exit [1-9]\d*$/);
    assert.match(r.build.status, /^exit [1-9]\d* · /);
    assert.equal(r.build.open, true, "a failed build is shown open");
    assert.match(r.build.stderr, /error:.*undefined_name/);
    assert.deepEqual(r.answer.body.runs, []);
    assert.match(r.note, /^The build did not succeed, so nothing was run/);
    assert.equal(await page.isVisible("#build-stderr"), true);
    assert.equal(await page.isVisible("#stdout"), false, "no run, no run output");
  });

  test("tests: one passing, one failing, each with its own output; removing one renumbers the rest", async () => {
    await setProgram("python", "print(int(input()) * 2)\n", "100\n");
    await addTest("2\n", "4\n");
    await addTest("9\n", null);
    await addTest("3\n", "7\n");
    assert.equal(await page.isVisible("#stdin-hint"), true, "standard input is set aside");
    await page.click("#tests > li:nth-child(2) .remove-test");
    assert.deepEqual(await panelTests(), [
      { title: "Test 1", input: "2\n", expected: "4\n" },
      { title: "Test 2", input: "3\n", expected: "7\n" },
    ]);
    const r = await run();
    assert.equal(r.notice, null);
    assert.equal(r.answer.body.runs.length, 2, "the request carried the two tests");
    assert.equal(r.status, "1 passed · 1 failed");
    assert.equal(r.outcome, "fail");
    assert.equal(await page.isVisible("#stdout"), false, "each test shows its own output instead");
    assert.deepEqual(r.results.map(({ time, memory, ...rest }) => rest), [
      { passed: "true", verdict: "passed", title: "Test 1", status: "exit 0", stdout: "4\n", expected: null, stderr: null },
      { passed: "false", verdict: "failed", title: "Test 2", status: "exit 0", stdout: "6\n", expected: "7\n", stderr: null },
    ]);
    r.results.forEach((t, i) => {
      assertShows(t.time, DURATION, r.answer.body.runs[i].time_ms);
      assertShows(t.memory, SIZE, r.answer.body.runs[i].memory_bytes);
    });
    await page.screenshot({ path: path.join(outputDir, "playground-tests.png") });

    // Both pass once the expectation is right; a test may also just run.
    await page.fill("#tests > li:nth-child(2) .test-expected", "6\n");
    await addTest("5\n", null);
    const again = await run();
    assert.equal(again.status, "2 passed · 1 without expected output");
    assert.equal(again.outcome, "ok");
    assert.deepEqual(again.results.map((t) => [t.verdict, t.stdout]), [["passed", "4\n"], ["passed", "6\n"], ["ran", "10\n"]]);

    // Without tests, standard input is used again.
    await clearTests();
    assert.equal(await page.isVisible("#stdin-hint"), false);
    const plain = await run();
    assert.equal(plain.results, null);
    assert.equal(plain.stdout, "200\n");
  });

  test("a link opens the same language, code, input and tests in a new page and runs to the same output", async () => {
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
    assert.deepEqual(decodeFragment(link), ["python", code, input], "without tests, written as links always were");

    // The same program with tests.
    await addTest("abc\n", "cba\n");
    await addTest("xyz\n", "xyz\n");
    await addTest("12\n", null);
    const tests = await panelTests();
    const hereTests = await run();
    assert.deepEqual(hereTests.results.map((t) => t.verdict), ["passed", "failed", "ran"]);
    await page.click("#copy-link");
    // The field still shows the link without tests until the new one is written.
    await page.waitForFunction((before) => {
      const now = document.getElementById("link").value;
      return now.includes("#code=") && now !== before;
    }, link);
    const testsLink = await page.inputValue("#link");
    await clearTests();

    const other = await newPage();
    try {
      await open(other, link);
      assert.equal(await other.inputValue("#lang"), "python");
      assert.equal(await editorText(other), code);
      assert.equal(await other.inputValue("#stdin"), input);
      assert.deepEqual(await panelTests(other), []);
      const there = await run({ p: other });
      assert.deepEqual({ status: there.status, stdout: there.stdout, stderr: there.stderr },
        { status: here.status, stdout: here.stdout, stderr: here.stderr });

      // Once the program is edited, the address no longer claims it.
      assert.ok((await other.evaluate(() => location.hash)).startsWith("#code="));
      await other.click(".cm-content");
      await other.keyboard.press("ControlOrMeta+End");
      await other.keyboard.type("# edited");
      assert.equal(await other.evaluate(() => location.hash), "");

      // The link with tests brings them back, and they give the same verdicts.
      await other.goto("about:blank");
      await open(other, testsLink);
      assert.equal(await editorText(other), code);
      assert.deepEqual(await panelTests(other), tests);
      const thereTests = await run({ p: other });
      assert.deepEqual(thereTests.results.map((t) => [t.verdict, t.stdout]),
        hereTests.results.map((t) => [t.verdict, t.stdout]));
      // Taking a test away is an edit too.
      await other.click("#tests .remove-test");
      assert.equal(await other.evaluate(() => location.hash), "");

      // A link written before tests existed still opens.
      await other.goto("about:blank");
      await open(other, `${webOrigin}/playground.html${oldStyleFragment("bash", "echo old link\n", "in\n")}`);
      assert.equal(await other.inputValue("#lang"), "bash");
      assert.equal(await editorText(other), "echo old link\n");
      assert.equal(await other.inputValue("#stdin"), "in\n");
      assert.deepEqual(await panelTests(other), []);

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
    const [ran] = r.answer.body.runs;
    assert.equal(ran.truncated, true);
    // The service may stop the program at the cut: then there is no exit status.
    assert.equal(r.status, Number.isInteger(ran.exit_code) ? `exit ${ran.exit_code}` : "stopped at the output limit");
    assert.ok(r.stdout.length <= OUTPUT_LIMIT && /^x+$/.test(r.stdout), `${r.stdout.length} characters`);
    assert.deepEqual(r.flags, ["truncated"]);
    assert.match(r.note, /^The output was cut short: the program wrote more than the service keeps/);
  });

  test("a time-out says what it means; Run waits for the answer", async () => {
    await setProgram("python", "print('started', flush=True)\nwhile True:\n    pass\n", "");
    let during;
    const r = await run({
      during: async (p) => {
        during = await p.$eval("#run", (b) => ({ disabled: b.disabled, text: b.textContent }));
      },
    });
    assert.equal(during.disabled, true, "Run is disabled while the run is out");
    assert.match(during.text, /^Running… \d+\.\d s$/);
    assert.equal(r.notice, null);
    assert.equal(r.answer.body.runs[0].timed_out, true);
    assert.equal(r.status, "timed out");
    assert.equal(r.outcome, "fail");
    assert.deepEqual(r.flags, ["timed out"]);
    assert.equal(r.stdout, r.answer.body.runs[0].stdout);
    assert.match(r.note, new RegExp(`^Time-out: the program ran past the ${RUN_SECONDS} s that Python 3\\.11 allows`));
    assert.equal(r.button, false);
    await page.screenshot({ path: path.join(outputDir, "playground-timeout.png") });
  });

  test("shows a refusal with the service's own message", async () => {
    await setProgram("python", "print(1)\n", "");
    // 9 MiB typed key by key would take minutes: the field gets its value at once.
    await page.$eval("#stdin", (e, n) => { e.value = "x".repeat(n); }, 9 * 1024 * 1024);
    const r = await run();
    await page.fill("#stdin", "");
    assert.equal(r.state, "error");
    assert.equal(r.outcome, "fail");
    assert.equal(r.answer.status, 413);
    const { error } = r.answer.body;
    assert.equal(error.kind, "too_large");
    assert.equal(r.status, "HTTP 413 · too_large");
    assert.match(r.notice, /^Too large: /);
    assert.ok(r.notice.endsWith(`\nThe service said (HTTP 413, too_large): ${error.message}`), r.notice);
    assert.equal(await page.isVisible("#notice"), true);
    await page.screenshot({ path: path.join(outputDir, "playground-413.png") });

    // More tests than the service takes, from a link (the panel itself stops
    // at the limit): refused with the service's words.
    const many = Array.from({ length: 65 }, (_, i) => [`${i}\n`]);
    const fragment = "#code=" + zlib.deflateRawSync(Buffer.from(JSON.stringify(["python", "print(1)\n", "", many])))
      .toString("base64url");
    await open(page, `${webOrigin}/playground.html${fragment}`);
    assert.equal((await panelTests()).length, 65);
    assert.equal(await page.isDisabled("#add-test"), true, "no more tests than the service takes");
    const over = await run();
    assert.equal(over.answer.status, 422);
    assert.equal(over.answer.body.error.kind, "bad_member");
    assert.equal(over.status, "HTTP 422 · bad_member");
    assert.match(over.notice, /^Refused: /);
    assert.ok(over.notice.endsWith(`\nThe service said (HTTP 422, bad_member): ${over.answer.body.error.message}`),
      over.notice);
    await clearTests();
    assert.equal(await page.isDisabled("#add-test"), false);
  });

  test("says so when the service cannot be reached", async () => {
    const closed = await freePort(); // nothing listens there
    assert.equal(await setService(`127.0.0.1:${closed}`), "built");
    const state = await page.textContent("#service-state");
    assert.match(state, new RegExp(`^Cannot reach the service at http://127\\.0\\.0\\.1:${closed}/api/v2/languages`));
    assert.match(state, /The languages listed are the ones this page was built with/);
    assert.equal(await page.isVisible("#service-state"), true);
    const options = await page.$$eval("#lang option", (os) => os.map((o) => o.value));
    assert.deepEqual(options.sort(), builtLanguages().map((l) => l.lang).sort(), "the page's own list meanwhile");
    await page.screenshot({ path: path.join(outputDir, "playground-unreachable.png") });

    await setProgram("python", "print(1)\n", "");
    const r = await run();
    assert.equal(r.state, "error");
    assert.match(r.notice, new RegExp(`^Cannot reach the service at http://127\\.0\\.0\\.1:${closed}/api/v2/run\\.`));
    assert.equal(r.status, "");
    assert.equal(r.stdout, "");
    assert.equal(await page.isVisible("#notice"), true);

    assert.equal(await setService(serviceAddress()), "service");
    assert.equal(await page.isVisible("#service-state"), false);
  });

  test("make playground's script hands the page the address of the service it serves with", async () => {
    const config = path.join(webDir, "dist/config.js");
    const playgroundPort = await freePort();
    // The test's service already listens on SERVICE_PORT: the script uses it.
    const script = spawn("bash", [path.join(sourceDir, "scripts/playground.sh")], {
      cwd: sourceDir,
      env: {
        ...process.env, SERVICE_PORT: String(servicePort), PLAYGROUND_PORT: String(playgroundPort),
        BUILD: path.dirname(path.dirname(binary)),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let log = "";
    script.stdout.on("data", (d) => { log += d; });
    script.stderr.on("data", (d) => { log += d; });
    const ended = new Promise((resolve) => script.once("exit", (code, signal) => resolve({ code, signal })));
    const served = await newPage();
    try {
      const url = `http://127.0.0.1:${playgroundPort}/playground.html`;
      for (let i = 0; i < 1200 && !(log.includes(url) && await connects(playgroundPort)); i++) {
        assert.equal(script.exitCode, null, `playground.sh ended:\n${log}`);
        await sleep(100);
      }
      assert.ok(log.includes(url), `playground.sh printed no ${url}:\n${log}`);
      assert.match(log, new RegExp(`Service: +127\\.0\\.0\\.1:${servicePort}`));
      assert.equal(fs.readFileSync(config, "utf8").includes(`"127.0.0.1:${servicePort}"`), true);

      await open(served, url);
      assert.equal(await served.inputValue("#service"), serviceAddress());
      assert.equal(await listSource(served), "service");
      await served.selectOption("#lang", "python");
      await served.click("#sample");
      const r = await run({ p: served });
      assert.equal(r.notice, null);
      assert.equal(r.stdout, samples.get("python").stdout);
    } finally {
      await served.close();
      if (script.exitCode === null) script.kill("SIGTERM");
    }
    assert.deepEqual(await ended, { code: 143, signal: null }, log);
    assert.equal(fs.existsSync(config), false, "the script takes its config.js away when it stops");
    assert.equal(await connects(playgroundPort), false, "and its page server");
  });

  test("phone width: no horizontal scrolling, also with a long line, long output and tests", async () => {
    const phone = await newPage();
    try {
      await phone.setViewportSize({ width: 360, height: 740 });
      await open(phone, `${webOrigin}/playground.html`);
      assert.equal(await phone.inputValue("#service"), serviceAddress());
      assert.equal(await noHorizontalScroll(phone), true, "as opened");
      const long = "print('" + "wide ".repeat(60) + "')";
      await setProgram("python", `import sys\n${long}\nprint(sys.stdin.readline().strip())\n`, "zembo\n", phone);
      const r = await run({ p: phone });
      assert.equal(r.status, "exit 0");
      assert.equal(await noHorizontalScroll(phone), true, "with a long line and its output");
      await addTest("a\n", "b\n", phone);
      await run({ p: phone });
      assert.equal(await noHorizontalScroll(phone), true, "with a test and its result");
      await clearTests(phone);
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
      assert.equal(await setService(`http://127.0.0.1:${servicePort}/`, filePage), "service");
      await setProgram("python", "print(input()[::-1])\n", "olleh\n", filePage);
      const r = await run({ p: filePage });
      assert.equal(r.notice, null);
      assert.equal(r.status, "exit 0");
      assert.equal(r.stdout, "hello\n");
    } finally {
      await filePage.close();
    }
  });

  // ---- the console (GET /api/v2/connect) --------------------------------------

  // The console's whole text, read from the terminal's buffer.
  const consoleText = (p = page) => p.evaluate(() => window.playground.consoleText());

  // Waits until the console's text matches `pattern`, and gives the text as it
  // was at that moment.
  async function consoleShows(pattern, p = page) {
    const handle = await p.waitForFunction(([source, flags]) => {
      const text = window.playground.consoleText();
      return new RegExp(source, flags).test(text) ? text : false;
    }, [pattern.source, pattern.flags], { timeout: RUN_WAIT_MS });
    return handle.jsonValue();
  }

  // Waits until the console's connection is over: "ended" (an end message
  // came) or "closed".
  async function consoleSettled(p = page) {
    const handle = await p.waitForFunction(() => {
      const state = document.getElementById("console").dataset.state;
      return state === "ended" || state === "closed" ? state : false;
    }, null, { timeout: RUN_WAIT_MS });
    return handle.jsonValue();
  }

  // Starts the program on screen in the console (Console, or Ctrl+Shift+Enter
  // in the editor). Gives the connection's messages, as the page sent and
  // received them (parsed), as they happen; `closed` settles when the
  // connection has closed.
  async function openConsole({ p = page, key = false } = {}) {
    let onClose;
    const socket = { sent: [], received: [], url: null, closed: new Promise((r) => { onClose = r; }) };
    // The frames' listeners are added as the socket is announced, before any
    // frame of it can be.
    const announced = p.waitForEvent("websocket", {
      predicate: (ws) => {
        if (!ws.url().endsWith("/api/v2/connect")) return false;
        socket.url = ws.url();
        ws.on("framesent", (f) => socket.sent.push(JSON.parse(f.payload)));
        ws.on("framereceived", (f) => socket.received.push(JSON.parse(f.payload)));
        ws.on("close", onClose);
        return true;
      },
      timeout: RUN_WAIT_MS,
    });
    if (key) {
      await p.click(".cm-content");
      await p.keyboard.press("Control+Shift+Enter");
    } else {
      await p.click("#console-run");
    }
    await announced;
    return socket;
  }

  const END_LINE = /^── (.+) ──$/m;

  test("the console: a prompt, a name typed into it, the greeting; the run's figures at the end", async () => {
    const code = 'name = input("Your name? ")\nprint(f"Hello, {name}!")\n';
    await setProgram("python", code, "ignored by the console\n");
    const socket = await openConsole({ key: true });
    assert.equal(socket.url, `ws://${serviceAddress()}/api/v2/connect`);
    assert.equal(await page.isVisible("#console"), true);
    assert.equal(await page.isVisible("#stdout"), false, "the console takes the panes' place");

    assert.equal(await consoleShows(/^Your name\? $/), "Your name? ", "the prompt, before any input");
    assert.equal(await page.$eval("#console", (c) => c.dataset.state), "running");
    assert.equal(await page.isEnabled("#stop"), true);
    // Typed into the terminal, which has the focus; Backspace is the page's.
    await page.keyboard.type("Adx");
    await page.keyboard.press("Backspace");
    await page.keyboard.type("a");
    await page.keyboard.press("Enter");
    await consoleShows(/^Hello, Ada!$/m);
    assert.equal(await consoleSettled(), "ended");

    const text = await consoleText();
    const end = socket.received.at(-1);
    assert.equal(end.type, "end", JSON.stringify(socket.received));
    assert.deepEqual({ step: end.step, exit_code: end.exit_code, signal: end.signal, timed_out: end.timed_out },
      { step: "run", exit_code: 0, signal: null, timed_out: false });
    assert.match(text, /^Your name\? Ada\nHello, Ada!\n── exit 0 · time .+ ──$/);
    const [, figures] = END_LINE.exec(text);
    const [ending, time, cpu, memory] = figures.split(" · ");
    assert.equal(ending, "exit 0");
    assertShows(time.replace(/^time /, ""), DURATION, end.time_ms);
    if (Number.isInteger(end.cpu_ms)) assertShows(cpu.replace(/^cpu /, ""), DURATION, end.cpu_ms);
    if (Number.isInteger(end.memory_bytes)) assertShows(memory.replace(/^memory /, ""), SIZE, end.memory_bytes);
    // The page's status line says the same.
    assert.equal(await page.textContent("#run-status"), "exit 0");
    assert.equal(await page.$eval("#output", (o) => o.dataset.outcome), "ok");
    assert.equal(await page.isEnabled("#stop"), false, "nothing to stop once it has ended");
    // The run request first, without the Standard input field's text; the
    // line as edited, once, with its newline.
    assert.deepEqual(socket.sent, [{ lang: "python", code }, { type: "stdin", data: "Ada\n" }]);
    await page.screenshot({ path: path.join(outputDir, "playground-console.png") });
  });

  test("the console shows output as it comes: a counting program's first line before its last", async () => {
    await setProgram("bash", "for i in 1 2 3; do echo $i; sleep 1; done\n", "");
    await openConsole();
    // The text at the moment "1" is first seen, then the later state.
    const first = await consoleShows(/^1$/m);
    assert.doesNotMatch(first, /^3$/m, `"3" already there when "1" showed: ${JSON.stringify(first)}`);
    await consoleShows(/^3$/m);
    assert.equal(await consoleSettled(), "ended");
    assert.match(await consoleText(), /^1\n2\n3\n── exit 0 · time .+ ──$/);
  });

  test("console keys: Ctrl+C sends SIGINT, Ctrl+D ends the input, stderr is shown too", async () => {
    const cases = [
      {
        name: "Ctrl+C",
        code: "import sys\ntry:\n    input('wait> ')\nexcept KeyboardInterrupt:\n" +
          "    print('interrupted', file=sys.stderr)\n",
        prompt: /wait> $/,
        keys: ["Control+c"],
        sent: { type: "signal", signal: "SIGINT" },
        shows: /^wait> \^C\ninterrupted\n── exit 0 · /,
      },
      {
        name: "Ctrl+D",
        code: "import sys\nprint('ready', flush=True)\nprint(len(sys.stdin.read().splitlines()), 'lines')\n",
        prompt: /^ready$/m,
        keys: ["a", "Enter", "b", "Enter", "c", "Control+d"],
        sent: { type: "stdin_end" },
        shows: /^ready\na\nb\nc\^D\n3 lines\n── exit 0 · /,
      },
    ];
    for (const c of cases) {
      await setProgram("python", c.code, "");
      const socket = await openConsole();
      await consoleShows(c.prompt);
      await page.click("#terminal");
      for (const key of c.keys) await page.keyboard.press(key);
      assert.equal(await consoleSettled(), "ended", c.name);
      assert.match(await consoleText(), c.shows, c.name);
      assert.deepEqual(socket.sent.at(-1), c.sent, c.name);
      if (c.name === "Ctrl+C") {
        assert.ok(socket.received.some((m) => m.type === "stderr" && m.data.includes("interrupted")), c.name);
        // The terminal draws its rows after its buffer has the text: wait for the drawn line.
        const colour = await page.waitForFunction(() => {
          const span = [...document.querySelectorAll("#terminal .xterm-rows span")]
            .find((s) => s.textContent.includes("interrupted"));
          return span ? getComputedStyle(span).color : false;
        }, null, { timeout: RUN_WAIT_MS }).then((handle) => handle.jsonValue(), () => null);
        const bad = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bad").trim());
        const hex = (rgb) => "#" + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, "0")).join("");
        assert.equal(colour && hex(colour), bad, "stderr in the page's red");
      }
    }
  });

  test("a C program in the console: built, then run with input; a build that fails says so and runs nothing", async () => {
    await setProgram("c", "#include <stdio.h>\nint main(void) {\n    char name[32];\n    printf(\"Name? \");\n" +
      "    fflush(stdout);\n    if (scanf(\"%31s\", name) == 1) printf(\"Hi %s\\n\", name);\n    return 0;\n}\n", "");
    const built = await openConsole();
    await consoleShows(/^Name\? $/m);
    await page.keyboard.type("Bo");
    await page.keyboard.press("Enter");
    assert.equal(await consoleSettled(), "ended");
    assert.match(await consoleText(), /^Name\? Bo\nHi Bo\n── exit 0 · time .+ ──$/);
    assert.equal(built.received.at(-1).step, "run");

    await setCode("int main(void) { return undefined_name; }\n");
    const failed = await openConsole();
    assert.equal(await consoleSettled(), "ended");
    const end = failed.received.at(-1);
    assert.deepEqual({ type: end.type, step: end.step }, { type: "end", step: "build" });
    assert.ok(failed.received.some((m) => m.type === "stderr" && m.step === "build"), "the compiler's complaint came");
    const text = await consoleText();
    assert.match(text, /error:.*undefined_name/);
    assert.match(text, new RegExp(`\\n── build exit ${end.exit_code} · time .+ · nothing was run ──$`));
    assert.equal(await page.textContent("#run-status"), `build exit ${end.exit_code}`);
    assert.match(await page.textContent("#note"), /^The build did not succeed, so nothing was run/);
  });

  test("Stop ends a program that loops; switching away closes the console", async () => {
    await setProgram("python", "print('looping', flush=True)\nwhile True:\n    pass\n", "");
    const socket = await openConsole();
    await consoleShows(/^looping$/m);
    await page.click("#stop");
    assert.equal(await consoleSettled(), "ended");
    assert.deepEqual(socket.sent.at(-1), { type: "signal", signal: "SIGKILL" });
    const end = socket.received.at(-1);
    assert.deepEqual({ type: end.type, signal: end.signal, timed_out: end.timed_out },
      { type: "end", signal: 9, timed_out: false });
    assert.match(await consoleText(), /^looping\n── stopped: signal 9 \(SIGKILL\) · time .+ ──$/);
    assert.equal(await page.textContent("#run-status"), "stopped");
    assert.equal(await page.isVisible("#note"), false, "a stop is not explained as the memory limit");

    // Another language while a program runs: the page closes the connection.
    const again = await openConsole();
    await consoleShows(/^looping$/m);
    await page.selectOption("#lang", "bash");
    assert.equal(await consoleSettled(), "closed");
    assert.match(await consoleText(), /^looping\n── console closed: the language changed ──$/);
    await again.closed;
    // Run puts the panes back.
    await page.selectOption("#lang", "python");
    await setCode("print('back')\n");
    const r = await run();
    assert.equal(r.stdout, "back\n");
    assert.equal(await page.isVisible("#console"), false);
  });

  test("the console from a file:// page (origin null), to an address written as a URL", async () => {
    const filePage = await newPage();
    try {
      await open(filePage, pathToFileURL(pagePath).href);
      assert.equal(await setService(`http://127.0.0.1:${servicePort}/`, filePage), "service");
      await setProgram("python", "print(input()[::-1])\n", "", filePage);
      const socket = await openConsole({ p: filePage });
      assert.equal(socket.url, `ws://127.0.0.1:${servicePort}/api/v2/connect`);
      await filePage.keyboard.type("olleh");
      await filePage.keyboard.press("Enter");
      assert.equal(await consoleSettled(filePage), "ended");
      assert.match(await consoleText(filePage), /^olleh\nhello\n── exit 0 · /);
    } finally {
      await filePage.close();
    }
  });

  test("the console shows a refusal: its kind in words, the service's message and the close reason", async () => {
    // A language the page lists but the service has dropped since.
    const extra = path.join(workdir, "lang", "shout.json");
    fs.writeFileSync(extra, JSON.stringify({ ...readJson(path.join(workdir, "lang", "bash.json")), name: "Shout" }));
    try {
      await open(page, `${webOrigin}/playground.html`);
      await page.selectOption("#lang", "shout");
    } finally {
      fs.rmSync(extra, { force: true });
    }
    await setCode("echo never\n");
    const socket = await openConsole();
    assert.equal(await consoleSettled(), "closed");
    const error = socket.received.find((m) => m.type === "error");
    assert.equal(error?.kind, "unknown_language", JSON.stringify(socket.received));
    assert.equal(socket.received.some((m) => m.type === "end"), false);
    const text = await consoleText();
    const [errorLine, closeLine, ...rest] = text.split("\n");
    assert.equal(errorLine, `error (unknown_language): ${error.message}`);
    assert.match(closeLine, /^── connection closed \(1008\): \S.* ──$/);
    assert.deepEqual(rest, []);
    const reason = closeLine.replace(/^── connection closed \(1008\): (.*) ──$/, "$1");
    assert.equal(await page.textContent("#run-status"), "unknown_language");
    assert.equal(await page.textContent("#notice"),
      "The service has no template for this language (any more), so nothing was run. The language list is " +
      "reloaded from the service when its address changes or the page is reloaded.\n" +
      `The service said (unknown_language): ${error.message}\nIt closed the console: ${reason}`);
    await page.selectOption("#lang", "python");
  });

  test("the console says so when the service cannot be reached", async () => {
    const closed = await freePort(); // nothing listens there
    await setService(`127.0.0.1:${closed}`);
    await setProgram("python", "print(1)\n", "");
    await openConsole();
    assert.equal(await consoleSettled(), "closed");
    assert.match(await consoleText(), new RegExp(`^Cannot connect to ws://127\\.0\\.0\\.1:${closed}/api/v2/connect`));
    assert.match(await page.textContent("#notice"),
      new RegExp(`^Cannot open a console at ws://127\\.0\\.0\\.1:${closed}/api/v2/connect\\.`));
    assert.equal(await page.textContent("#run-status"), "not connected");
    assert.equal(await setService(serviceAddress()), "service");
  });

  test("no script errors on the page", () => {
    assert.deepEqual(pageErrors, []);
  });
});
