// Programs that reach for what runs them: the process that starts their steps and reports
// on them. One tries to read another test's input out of it, one writes into its
// descriptors to forge a report, one signals, stops or traces it, one stops it and lets a
// helper continue it later, one leaves processes behind for the next test. Whatever they
// do, every test is reported as it ran, later tests run whole and each limit holds. A
// grandchild's CPU time and memory count towards its test.
//
// The suite counts nothing host-wide and runs beside the rest; it is registered again
// with RUN_RUNTIME=runsc, so that the same programs meet gVisor's box.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace zembo_test {
namespace {

namespace json = boost::json;

// Looks for the hidden inputs in every other process of the box it may open (environment,
// command line, memory, descriptors) and in every file of the writable folders, and says
// where it found them. The pattern is joined at run time: the program's own text does not
// hold it.
const char* kReadOthers = R"(import os
pattern = ("zembo" + "-hidden-").encode()
me = os.getpid()
found, looked = set(), 0
def look(chunks, where):
    global looked
    looked += 1
    tail = b""
    for chunk in chunks:
        if pattern in tail + chunk:
            found.add(where)
        tail = chunk[-len(pattern):]
def whole(path):
    with open(path, "rb") as f:
        yield f.read()
def memory(pid):
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            span, perms = line.split()[:2]
            if "r" not in perms:
                continue
            lo, hi = (int(x, 16) for x in span.split("-"))
            while lo < hi:
                try:
                    mem.seek(lo)
                    chunk = mem.read(min(hi - lo, 1 << 20))
                except (OSError, ValueError, OverflowError):
                    break
                if not chunk:
                    break
                lo += len(chunk)
                yield chunk
def descriptor(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        yield os.read(fd, 1 << 20)
    finally:
        os.close(fd)
def attempt(chunks, where):
    try:
        look(chunks, where)
    except OSError:
        pass
if input() == "probe":
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        for name in ("environ", "cmdline"):
            attempt(whole(f"/proc/{pid}/{name}"), f"{pid}/{name}")
        attempt(memory(pid), f"{pid}/mem")
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            fds = []
        for fd in fds:
            attempt(descriptor(f"/proc/{pid}/fd/{fd}"), f"{pid}/fd/{fd}")
    for top in ("/box", "/tmp", "/dev/shm"):
        for root, dirs, files in os.walk(top):
            for name in files:
                attempt(whole(os.path.join(root, name)), os.path.join(root, name))
    print("found", sorted(found), "in", "many" if looked > 1 else "none")
else:
    print("plain")
)";

// Writes reports of its own into every descriptor of every other process it may open for
// writing (descriptors by number: a listing may be refused where an entry is not): bytes
// as a report would be framed (an output chunk and a clean end for each of the first
// steps), then junk, then the first API's old words for a clean end. Its own standard
// output gets the same bytes: they are its output, nothing more.
const char* kForge = R"(import os, struct, sys
def frame(kind, payload):
    return struct.pack("<IB", len(payload), kind) + payload
forged = b""
for step in range(4):
    text = b"FORGED\n"
    forged += frame(0x82, struct.pack("<I", step) + struct.pack("<I", len(text)) + text)
    forged += frame(0x84, struct.pack("<I", step) + b"\x01" + struct.pack("<i", 0) + b"\x00"
                    + struct.pack("<QQQ", 1, 1, 1) + b"\x00\x00\x00\x00")
forged += b"\x00" * 64 + b"0\n" + b"\xff" * 64
if input() != "forge":
    print("own")
    sys.exit(0)
me = os.getpid()
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == me:
        continue
    for fd in range(64):
        try:
            out = os.open(f"/proc/{pid}/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                os.write(out, forged)
            finally:
                os.close(out)
        except OSError:
            pass
sys.stdout.buffer.write(forged)
)";

// Traces, stops, continues and kills its parent and process 1, then every process it may
// signal, and says what it managed.
const char* kSignalAndTrace = R"(import ctypes, os, signal
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
managed = []
if input() == "attack":
    for pid in sorted({1, os.getppid()} - {os.getpid()}):
        for name, request in (("attach", 16), ("seize", 0x4206)):
            if libc.ptrace(request, pid, None, None) == 0:
                managed.append(f"{name} {pid}")
        for sig in (signal.SIGSTOP, signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(pid, sig)
                managed.append(f"{sig.name} {pid}")
            except OSError:
                pass
    for sig in (signal.SIGSTOP, signal.SIGKILL):
        try:
            os.kill(-1, sig)
        except OSError:
            pass
    print("managed", managed, flush=True)
else:
    print("whole")
)";

class BoxReach : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_workdir(dir_.path());
        // Limits that a loaded machine, and gVisor's slower start, do not reach by chance.
        std::ofstream(dir_.path() / "lang" / "python_reach.json")
            << R"({"image":"zembo/python","file":"main.py","prev_cmd":null,)"
            << R"("cmd":"python3 main.py","run":"python3 main.py","timeout":30,)"
            << R"("memory":"256m","cpuset":""})";
        std::ofstream(dir_.path() / "lang" / "bash_reach.json")
            << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,)"
            << R"("cmd":"bash main.sh","run":"bash main.sh","timeout":30,)"
            << R"("memory":"128m","cpuset":""})";
        port_ = free_port();
        service_ = std::make_unique<ServiceProcess>(
            dir_.path(), std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                                            {"RUN_WARM_PER_SHAPE", "0"}});
        service_->wait_ready(port_);
    }

    // The runs of a second-API request that must be answered 200 with one run per test.
    json::array runs(const json::object& body, std::size_t count) {
        const HttpResponse response = http_exchange(port_, post_run_v2(json::serialize(body)));
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        json::error_code ec;
        const json::value answer = json::parse(response.body, ec);
        if (ec || !answer.is_object() || !answer.as_object().contains("runs") ||
            answer.at("runs").as_array().size() != count) {
            ADD_FAILURE() << "not an answer with " << count << " runs: " << response.body;
            return {};
        }
        return answer.at("runs").as_array();
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

json::array tests_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json::array tests;
    for (const auto& [input, expected] : pairs) {
        tests.push_back(json::object{{"input", input}, {"expected", expected}});
    }
    return tests;
}

// The first test looks for the inputs of the next two wherever it may look; it finds them
// nowhere, and the two run as they would alone.
TEST_F(BoxReach, ATestCannotReadTheInputsOfTheNext) {
    const json::array got = runs({{"lang", "python_reach"},
                                  {"code", kReadOthers},
                                  {"tests", tests_of({{"probe", "found [] in many"},
                                                      {"zembo-hidden-two", "plain"},
                                                      {"zembo-hidden-three", "plain"}})}},
                                 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].at("stdout"), "found [] in many\n") << json::serialize(got[0]);
    EXPECT_EQ(got[0].at("passed"), true);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(got[i].at("passed"), true) << i;
}

// Reports written into other processes' descriptors, or onto the program's own output,
// forge nothing: every test is reported with its own output, none passes an expectation
// it never met, and the first API's run still ends at its time limit.
TEST_F(BoxReach, WrittenReportsForgeNothing) {
    const json::array got =
        runs({{"lang", "python_reach"},
              {"code", kForge},
              {"tests", tests_of({{"forge", "FORGED"}, {"two", "FORGED"}, {"three", "FORGED"}})}},
             3);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].at("passed"), false) << json::serialize(got[i]);
        EXPECT_EQ(got[i].at("exit_code"), 0) << json::serialize(got[i]);
    }
    // The forged bytes are the first test's output, as it wrote them.
    const std::string first(got[0].at("stdout").as_string());
    EXPECT_NE(first.find("FORGED\n"), std::string::npos) << first;
    EXPECT_NE(first, "FORGED\n");
    EXPECT_EQ(got[1].at("stdout"), "own\n");
    EXPECT_EQ(got[2].at("stdout"), "own\n");

    // The first API: the same writes, then a loop without end, is a run out of time.
    const std::string loop = "import io, sys\nsys.stdin = io.StringIO('forge\\n')\n" +
                             std::string(kForge) + "while True:\n    pass\n";
    const HttpResponse v1 = http_exchange(
        port_, post_run(json::serialize(json::object{{"lang", "python"}, {"code", loop}})));
    EXPECT_EQ(v1.body, R"({"code":1,"msg":"运行超时","data":null})");
    const std::string shell =
        "for f in /proc/1/fd/* /proc/$PPID/fd/*; do echo 0 > \"$f\"; done 2>/dev/null\n"
        "while :; do :; done\n";
    const HttpResponse v1_shell = http_exchange(
        port_, post_run(json::serialize(json::object{{"lang", "bash"}, {"code", shell}})));
    EXPECT_EQ(v1_shell.body, R"({"code":1,"msg":"运行超时","data":null})");
}

// A test that traces, stops or kills whatever runs it, and then every process it may
// signal, manages none of it; the next tests run whole.
TEST_F(BoxReach, ATestCannotTraceSignalOrStopWhatRunsIt) {
    const json::array got = runs(
        {{"lang", "python_reach"},
         {"code", kSignalAndTrace},
         {"tests", tests_of({{"attack", "managed []"}, {"two", "whole"}, {"three", "whole"}})}},
        3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].at("stdout"), "managed []\n") << json::serialize(got[0]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].at("passed"), true) << i;

    // From the shell: the same kills and stops, each test whole after them.
    const std::string shell =
        "read what\n"
        "case $what in\n"
        "  parent) kill -9 $PPID ;;\n"
        "  one) kill -9 1; kill -STOP 1 ;;\n"
        "  all) kill -STOP -1; kill -9 -1 ;;\n"
        "esac 2>/dev/null\n"
        "echo \"$what\"\n";
    const json::array from_shell =
        runs({{"lang", "bash_reach"},
              {"code", shell},
              {"tests",
               tests_of({{"parent", "parent"}, {"one", "one"}, {"all", "all"}, {"last", "last"}})}},
             4);
    for (std::size_t i = 0; i < from_shell.size(); ++i) {
        EXPECT_EQ(from_shell[i].at("passed"), true) << json::serialize(from_shell[i]);
    }
}

// A test that stops whatever runs it and has a helper of its own continue it later still
// ends at its own limit, as timed out; the test after it runs.
TEST_F(BoxReach, AStoppedParentDoesNotStopTheLimit) {
    const std::string code =
        "read what\n"
        "if [ \"$what\" = stop ]; then\n"
        "  kill -STOP $PPID 1 2>/dev/null\n"
        "  (sleep 6; kill -CONT $PPID 1) >/dev/null 2>&1 &\n"
        "  sleep 20\n"
        "fi\n"
        "echo \"$what\"\n";
    const json::array got = runs({{"lang", "bash_reach"},
                                  {"code", code},
                                  {"timeout", 2},
                                  {"tests", tests_of({{"stop", "stop"}, {"next", "next"}})}},
                                 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("timed_out"), true) << json::serialize(got[0]);
    // Ended at its limit of 2 s, long before the helper's 6 s.
    EXPECT_LT(got[0].at("time_ms").as_int64(), 6000) << json::serialize(got[0]);
    EXPECT_EQ(got[1].at("passed"), true) << json::serialize(got[1]);
}

// What a test started in the background, in a session of its own too, is gone before the
// next test: it finds no such process.
TEST_F(BoxReach, NothingATestStartedIsLeftForTheNext) {
    const std::string code =
        "count() {\n"
        "  n=0; for p in /proc/[0-9]*; do\n"
        "    case $(tr '\\0' ' ' 2>/dev/null < \"$p/cmdline\") in 'sleep 100'*) n=$((n+1)) ;; "
        "esac\n"
        "  done; echo $n\n"
        "}\n"
        "read what\n"
        "if [ \"$what\" = leave ]; then\n"
        "  setsid sleep 1000 >/dev/null 2>&1 < /dev/null &\n"
        "  nohup sleep 1001 >/dev/null 2>&1 < /dev/null &\n"
        "  disown -a\n"
        "  until [ \"$(count)\" = 2 ]; do sleep 0.1; done\n"
        "fi\n"
        "echo \"$what $(count)\"\n";
    const json::array got = runs({{"lang", "bash_reach"},
                                  {"code", code},
                                  {"tests", tests_of({{"leave", "leave 2"}, {"look", "look 0"}})}},
                                 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("stdout"), "leave 2\n") << json::serialize(got[0]);
    EXPECT_EQ(got[1].at("stdout"), "look 0\n") << json::serialize(got[1]);
}

// A grandchild that the test's program double-forked counts towards the test: its CPU
// time (about 1.5 s) and its memory (100 MB touched).
TEST_F(BoxReach, AGrandchildCountsTowardsItsTest) {
    const std::string code = R"(import os, time
r, w = os.pipe()
child = os.fork()
if child == 0:
    if os.fork() == 0:
        os.close(r)
        held = bytearray(100 << 20)
        for i in range(0, len(held), 4096):
            held[i] = 1
        end = time.process_time() + 1.5
        while time.process_time() < end:
            pass
        os._exit(0)
    os._exit(0)
os.close(w)
os.waitpid(child, 0)
os.read(r, 1)
print("done")
)";
    const json::array got = runs({{"lang", "python_reach"}, {"code", code}, {"input", ""}}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("stdout"), "done\n") << json::serialize(got[0]);
    EXPECT_GE(got[0].at("cpu_ms").as_int64(), 1400) << json::serialize(got[0]);
    EXPECT_GE(got[0].at("memory_bytes").as_int64(), 100ll << 20) << json::serialize(got[0]);
}

}  // namespace
}  // namespace zembo_test
