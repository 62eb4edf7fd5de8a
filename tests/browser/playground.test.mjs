// The playground page (web/playground.html) in Debian's Chromium, headless,
// driven by playwright-core. The page is served from one port and the built
// service listens on another, so every run is a cross-origin request with a
// preflight; a last check loads the page from file:// (origin "null").
//
//   node tests/browser/playground.test.mjs --binary build/src/zembo_code \
//        --source . --output build/test-output
//
// Needs /usr/bin/chromium, a Docker engine that answers and the sandbox
// images: without them the tests fail, they are not skipped.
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
  },
});
const sourceDir = path.resolve(opts.source);
const binary = path.resolve(opts.binary ?? path.join(sourceDir, "build/src/zembo_code"));
const outputDir = path.resolve(opts.output ?? path.join(sourceDir, "build/test-output"));
const pagePath = path.join(sourceDir, "web/playground.html");
const CHROMIUM = "/usr/bin/chromium";
const RUN_WAIT_MS = 90_000; // upper bound for one run to come back (java compiles)

// ---- the page's embedded language list ---------------------------------------

function embeddedLanguages() {
  const html = fs.readFileSync(pagePath, "utf8");
  const m = html.match(/<script type="application\/json" id="languages">([\s\S]*?)<\/script>/);
  assert.ok(m, "the page has no <script id=\"languages\"> block");
  return JSON.parse(m[1]);
}

function shippedTemplates() {
  const dir = path.join(sourceDir, "lang");
  return fs.readdirSync(dir)
    .filter((f) => f.endsWith(".json"))
    .sort()
    .map((f) => ({ lang: f.slice(0, -5), tpl: JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")) }));
}

test("the page's language list matches lang/*.json", () => {
  const page = embeddedLanguages();
  const shipped = shippedTemplates();
  assert.deepEqual(page.map((l) => l.lang).sort(), shipped.map((s) => s.lang));
  for (const { lang, tpl } of shipped) {
    const entry = page.find((l) => l.lang === lang);
    assert.equal(entry.timeout, tpl.timeout, `time limit shown for ${lang}`);
    assert.equal(entry.memory, tpl.memory, `memory limit shown for ${lang}`);
    assert.ok(entry.label && entry.label.trim(), `label of ${lang}`);
    assert.ok(entry.sample && entry.sample.trim(), `sample of ${lang}`);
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

describe("playground page in Chromium", { timeout: 170_000 }, () => {
  let workdir, profile, service, serviceLog = "", web, context, page, servicePort, webOrigin;
  const pageErrors = [];

  before(async () => {
    assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing (bash scripts/browser_setup.sh installs it)`);
    assert.ok(fs.existsSync(binary), `the service ${binary} is not built`);
    const info = spawnSync("docker", ["info"], { timeout: 30_000, stdio: "ignore" });
    assert.equal(info.status, 0, "the Docker engine does not answer `docker info` (bash scripts/engine.sh starts it)");

    // The service, in a working directory of its own with lang/ and logging.yaml.
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), "zembo-playground-"));
    fs.cpSync(path.join(sourceDir, "lang"), path.join(workdir, "lang"), { recursive: true });
    fs.copyFileSync(path.join(sourceDir, "logging.yaml"), path.join(workdir, "logging.yaml"));
    servicePort = await freePort();
    service = spawn(binary, [], {
      cwd: workdir,
      env: { ...process.env, HOST: "127.0.0.1", PORT: String(servicePort) },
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
    web = await serveDirectory(path.join(sourceDir, "web"));
    webOrigin = `http://127.0.0.1:${web.address().port}`;

    // Chromium with a fresh profile; nothing but loopback is reached.
    const { chromium } = await import("playwright-core");
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "zembo-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ],
    });
    page = context.pages()[0] ?? await context.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
  });

  after(async () => {
    await context?.close().catch(() => {});
    if (service && service.exitCode === null) service.kill("SIGKILL");
    await new Promise((r) => (web ? web.close(r) : r()));
    for (const d of [workdir, profile]) if (d) fs.rmSync(d, { recursive: true, force: true });
  });

  // Clicks Run and waits until the page has settled that attempt.
  async function run(p = page) {
    const seen = await p.$eval("#output", (o) => Number(o.dataset.finished || 0));
    await p.click("#run");
    await p.waitForFunction(
      (n) => Number(document.getElementById("output").dataset.finished || 0) > n,
      seen, { timeout: RUN_WAIT_MS });
    return p.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const notice = document.getElementById("notice");
      return {
        state: document.getElementById("output").dataset.state,
        code: text("status-code"),
        msg: text("status-msg"),
        elapsed: text("elapsed"),
        stdout: text("stdout"),
        stderr: text("stderr"),
        notice: notice.hidden ? null : notice.textContent,
        markup: ["stdout", "stderr", "notice", "status-msg"]
          .reduce((n, id) => n + document.getElementById(id).children.length, 0),
        button: document.getElementById("run").disabled,
      };
    });
  }

  async function setProgram(lang, code, input, p = page) {
    await p.selectOption("#lang", lang);
    await p.fill("#code", code);
    await p.fill("#stdin", input);
  }

  test("loads, lists the shipped languages and remembers the service address", async () => {
    await page.goto(`${webOrigin}/playground.html`);
    const options = await page.$$eval("#lang option", (os) => os.map((o) => o.value));
    assert.deepEqual([...options].sort(), shippedTemplates().map((s) => s.lang));
    assert.equal(await page.inputValue("#lang"), "python");
    assert.equal(await page.inputValue("#code"), embeddedLanguages().find((l) => l.lang === "python").sample);
    assert.equal(await page.inputValue("#service"), "127.0.0.1:8000", "default address in a fresh profile");

    await page.fill("#service", `127.0.0.1:${servicePort}`);
    await page.reload();
    assert.equal(await page.inputValue("#service"), `127.0.0.1:${servicePort}`, "address kept across a reload");
  });

  test("Tab indents in the editor, Shift+Tab outdents, Esc then Tab leaves it", async () => {
    await page.fill("#code", "");
    await page.focus("#code");
    await page.keyboard.type("if x:");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.type("y");
    assert.equal(await page.inputValue("#code"), "if x:\n    y");
    assert.equal(await page.evaluate(() => document.activeElement.id), "code");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.inputValue("#code"), "if x:\ny");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "stdin");
  });

  test("keeps each language's draft and restores the sample on request", async () => {
    const samples = new Map(embeddedLanguages().map((l) => [l.lang, l.sample]));
    await page.selectOption("#lang", "python");
    await page.fill("#code", "print('draft')");
    await page.selectOption("#lang", "c");
    assert.equal(await page.inputValue("#code"), samples.get("c"));
    await page.selectOption("#lang", "python");
    assert.equal(await page.inputValue("#code"), "print('draft')");
    await page.click("#sample");
    assert.equal(await page.inputValue("#code"), samples.get("python"));
  });

  test("runs python with stdin and shows stdout and stderr as text", async () => {
    const input = 'héllo <b>wörld</b> & "quotes"\n<img src=x onerror=alert(1)>';
    await setProgram("python",
      "import sys\ntext = sys.stdin.read()\nprint(text.upper())\n" +
      "print('lines:', len(text.splitlines()), file=sys.stderr)\n",
      input);
    const r = await run();
    assert.equal(r.notice, null);
    assert.equal(r.state, "done");
    assert.equal(r.code, "0");
    assert.equal(r.msg, "success");
    assert.equal(r.stdout, input.toUpperCase() + "\n");
    assert.equal(r.stderr, "lines: 2\n");
    assert.equal(r.markup, 0, "output must be text, not markup");
    assert.match(r.elapsed, /^\d+(\.\d+)? m?s$/);
    assert.equal(r.button, false, "Run is enabled again");
  });

  test("every language's sample runs", async () => {
    // python last: its answer is what the screenshot shows.
    const langs = embeddedLanguages().map((l) => l.lang).filter((l) => l !== "python").concat("python");
    for (const lang of langs) {
      await page.selectOption("#lang", lang);
      await page.click("#sample");
      await page.fill("#stdin", "Ada\n");
      const r = await run();
      assert.equal(r.notice, null, lang);
      assert.equal(`${r.code} ${r.msg}`, "0 success", lang);
      assert.equal(r.stderr, "", `${lang} wrote to stderr`);
      assert.match(r.stdout, /^Hello, Ada!\n\S.*\n$/, lang);
    }
    fs.mkdirSync(outputDir, { recursive: true });
    await page.screenshot({ path: path.join(outputDir, "playground.png") });
  });

  test("shows the compiler's complaint for c code that does not compile", async () => {
    await setProgram("c", "int main(void) { return undefined_name; }\n", "");
    const r = await run();
    assert.equal(`${r.code} ${r.msg}`, "0 success");
    assert.equal(r.stdout, "");
    assert.match(r.stderr, /error:.*undefined_name/);
    assert.equal(await page.isVisible("#stderr"), true);
  });

  test("shows 运行超时 for a run past its time limit", async () => {
    await setProgram("python", "while True:\n    pass\n", "");
    const r = await run();
    assert.equal(r.notice, null);
    assert.equal(r.code, "1");
    assert.equal(r.msg, "运行超时");
    assert.equal(r.stdout, "");
    assert.equal(r.stderr, "");
    assert.match(await page.textContent("#output"), /运行超时/);
    await page.screenshot({ path: path.join(outputDir, "playground-timeout.png") });
  });

  test("says so when the service cannot be reached", async () => {
    const closed = await freePort(); // nothing listens there
    await page.fill("#service", `127.0.0.1:${closed}`);
    await setProgram("python", "print(1)\n", "");
    const r = await run();
    assert.equal(r.state, "error");
    assert.ok(r.notice, "a notice is shown");
    assert.match(r.notice, new RegExp(`^Cannot reach the service at http://127\\.0\\.0\\.1:${closed}/api/run\\.`));
    assert.equal(r.code, "");
    assert.equal(r.stdout, "");
    assert.equal(await page.isVisible("#notice"), true);
    await page.screenshot({ path: path.join(outputDir, "playground-unreachable.png") });
    await page.fill("#service", `127.0.0.1:${servicePort}`);
  });

  test("works from a file:// page", async () => {
    const filePage = await context.newPage();
    filePage.on("pageerror", (e) => pageErrors.push(String(e)));
    try {
      await filePage.goto(pathToFileURL(pagePath).href);
      await filePage.fill("#service", `http://127.0.0.1:${servicePort}/`);
      await setProgram("python", "print(input()[::-1])\n", "olleh\n", filePage);
      const r = await run(filePage);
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
