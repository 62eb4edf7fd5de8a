// Load: 64 clients for 60 s mixing runs in three languages with intake
// rejections, 404s, 405s and preflights. Every answer is checked against the
// request that asked for it; none may be lost. Afterwards no container,
// thread or descriptor is left over and resident memory stayed bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

// Client numbers run from 0 to 63 and shift the order of kinds, so at any moment different clients
// are sending different kinds.
constexpr int kClients = 64;
constexpr auto kDuration = 60s;
// Whichever comes first, this cap or the end time, stops a client. It also keeps the request
// number below 10000.
constexpr int kMaxRequestsPerClient = 10000;
// The longest time limit among the templates used (c).
constexpr auto kLongestLimit = 10s;
// Resident memory of the service may grow by this much under the load.
constexpr long kRssBoundKib = 128 * 1024 * kMemoryBoundFactor;

// The values double as indexes into kKindNames and per_kind, and kind_count is the modulus in
// client_loop. A new kind goes before kind_count and needs a name at the same position and its own
// case in make_request, or it falls to the default there.
enum Kind {
    bash_run,
    python_run,
    c_run,
    no_media_type,
    bad_json,
    too_large,
    not_found,
    preflight,
    wrong_method,
    code_too_long,
    kind_count
};
// Indexed by Kind, so the order must match the enum.
const char* const kKindNames[] = {"bash run", "python run", "c run",     "415", "422",
                                  "413",      "404",        "preflight", "405", "code too long"};

// One request as raw bytes with the answer expected. Status line and body must match exactly,
// while the headers need only be present with these values; others in the answer are ignored.
struct Request {
    std::string raw;
    std::string status_line;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};  // must be among the answer's
};

// Takes a copy, so the caller's text stays as it was. It works out here what the Python program
// prints for its input.
std::string reversed(std::string text) {
    std::reverse(text.begin(), text.end());
    return text;
}

// The request number `n` of client `c`, and the answer it must get: inputs
// and paths carry c and n, so an answer given to the wrong request shows.
Request make_request(Kind kind, int c, int n) {
    // The dash keeps pairs apart: client 1 with request 12 gives "1-12", client 11 with request 2
    // gives "11-2".
    const std::string id = std::to_string(c) + "-" + std::to_string(n);
    switch (kind) {
        // The numbers travel on standard input, not in the code. Client 3 with request 7 sends "3
        // 7" and must get 3007 and the newline that echo adds.
        case bash_run:
            return {post_run(run_body("bash", "read a b; echo $((a * 1000 + b))",
                                      std::to_string(c) + " " + std::to_string(n))),
                    "HTTP/1.1 200 OK", success_envelope(std::to_string(c * 1000 + n) + "\n")};
        // Client 3 with request 8 sends "id:3-8" and must get "8-3:di".
        case python_run:
            return {post_run(run_body("python", "print(input()[::-1])", "id:" + id)),
                    "HTTP/1.1 200 OK", success_envelope(reversed("id:" + id) + "\n")};
        // One is added to both factors so that client 0 or request 0 doesn't turn the product into
        // zero. Client 3 with request 9 sends "4 10" and must get 40.
        case c_run:
            return {post_run(run_body("c",
                                      "#include <stdio.h>\nint main(void) { long a, b;\n"
                                      "  if (scanf(\"%ld %ld\", &a, &b) != 2) return 1;\n"
                                      "  printf(\"%ld\\n\", a * b); return 0; }\n",
                                      std::to_string(c + 1) + " " + std::to_string(n + 1))),
                    "HTTP/1.1 200 OK",
                    success_envelope(std::to_string((c + 1L) * (n + 1L)) + "\n")};
        // Written by hand to leave out the content type. The body is a valid run with its true
        // length, so the missing header is the only reason to refuse it.
        case no_media_type: {
            std::string body = run_body("bash", "echo " + id);
            return {"POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    "HTTP/1.1 415 Unsupported Media Type",
                    "Expected request with `Content-Type: application/json`"};
        }
        // The text before the number is 22 characters long, so the error column is that of the
        // last digit: for 57 it is 22 + 2 = 24.
        case bad_json:
            return {post_run("{\"lang\":\"bash\",\"code\":" + std::to_string(n) + "}"),
                    "HTTP/1.1 422 Unprocessable Entity",
                    "Failed to parse the request body as JSON: invalid type: integer `" +
                        std::to_string(n) + "`, expected a string at line 1 column " +
                        std::to_string(22 + std::to_string(n).size())};
        // Only the headers are sent, announcing 9 MiB. The refusal must come from the announced
        // length, since no body follows.
        case too_large:
            return {
                "POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                "content-length: 9437184\r\n\r\n",
                "HTTP/1.1 413 Payload Too Large",
                "Failed to buffer the request body: length limit exceeded"};
        // Here the expected header is the wildcard, although the request names an origin of its
        // own; the preflight below expects its origin back.
        case not_found:
            return {"GET /nothing/" + id + " HTTP/1.1\r\nhost: x\r\norigin: http://c" + id +
                        ".test\r\n\r\n",
                    "HTTP/1.1 404 Not Found",
                    "",
                    {{"access-control-allow-origin", "*"}}};
        // The origin carries the id and must be echoed, so a preflight answer given to another
        // client shows.
        case preflight:
            return {
                "OPTIONS /api/run HTTP/1.1\r\nhost: x\r\norigin: http://c" + id +
                    ".test\r\naccess-control-request-method: POST\r\n\r\n",
                "HTTP/1.1 200 OK",
                "",
                {{"access-control-allow-origin", "http://c" + id + ".test"}, {"allow", "POST"}}};
        case wrong_method:
            return {"DELETE /api/run HTTP/1.1\r\nhost: x\r\n\r\n",
                    "HTTP/1.1 405 Method Not Allowed",
                    "",
                    {{"allow", "POST"}}};
        // 409601 is 400 * 1024 + 1, one byte over the limit. The refusal comes with status 200 and
        // is told only by the body. Sharing the default label gives every value of kind a return.
        case code_too_long:
        default:
            return {post_run(run_body("bash", std::string(409601, 'x'))), "HTTP/1.1 200 OK",
                    R"({"code":1,"msg":"提交的代码太长，最多允许400KB","data":null})"};
    }
}

// Shared by all client threads. The counters are atomic, but the list of failures needs the mutex.
// Once the clients are joined, sent equals answered + wrong + lost.
struct Tally {
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};  // the right answer
    std::atomic<int> wrong{0};     // an answer, not the right one
    std::atomic<int> lost{0};      // no answer at all
    std::array<std::atomic<int>, kind_count> per_kind{};
    std::mutex mutex;
    std::vector<std::string> failures;  // the first few, for the report
};

void client_loop(int c, int port, std::chrono::steady_clock::time_point end, Tally& tally) {
    // The clock is read only between requests, so one begun just before the end is still finished
    // and counted.
    for (int n = 0; n < kMaxRequestsPerClient && std::chrono::steady_clock::now() < end; ++n) {
        // Runs are three kinds in ten; the rest never reach a container.
        Kind kind = static_cast<Kind>((c + n) % kind_count);
        Request request = make_request(kind, c, n);
        ++tally.sent;
        std::string failure;
        // An exception that left a thread's function would end the whole test program. A failed
        // connection throws from round_trip, so it is caught here and counted as lost.
        try {
            HttpResponse answer = round_trip(port, request.raw);
            // round_trip gives an empty response when no complete answer came in time.
            if (answer.status_line.empty()) {
                ++tally.lost;
                failure = "no answer";
            } else {
                bool right =
                    answer.status_line == request.status_line && answer.body == request.body;
                for (const auto& header : request.headers) {
                    right = right && answer.header(header.first) == header.second;
                }
                if (right) {
                    ++tally.answered;
                    // Only right answers count here, so the test can later show that each kind
                    // succeeded at least once.
                    ++tally.per_kind[kind];
                } else {
                    ++tally.wrong;
                    failure = answer.status_line + " " + answer.body.substr(0, 300);
                }
            }
        } catch (const std::exception& e) {
            ++tally.lost;
            failure = e.what();
        }
        if (!failure.empty()) {
            std::lock_guard lock(tally.mutex);
            // The size is checked under the lock, so two threads can't both add the tenth entry.
            if (tally.failures.size() < 10) {
                tally.failures.push_back(std::string(kKindNames[kind]) + " " + std::to_string(c) +
                                         "/" + std::to_string(n) + ": " + failure);
            }
        }
    }
}

// The order matters: warm up, take the baseline, load, join, then compare. A baseline taken
// earlier would count what the service sets up on its first runs as a leak.
TEST(Load, SixtyFourClientsForSixtySeconds) {
    TempDir dir;
    DockerRecorder docker;
    prepare_workdir(dir.path());
    const int port = free_port();
    ServiceProcess service(
        dir.path(),
        {{"PORT", std::to_string(port)}, {"PATH", docker.path_env()}, {"RUN_WARM_PER_SHAPE", "0"}});
    service.wait_ready(port);
    const pid_t pid = service.pid();
    // One run of each language first, so that "before" is a service that has run.
    ASSERT_EQ(http_exchange(port, make_request(bash_run, 0, 0).raw).body,
              make_request(bash_run, 0, 0).body);
    ASSERT_EQ(http_exchange(port, make_request(python_run, 0, 0).raw).body,
              make_request(python_run, 0, 0).body);
    ASSERT_EQ(http_exchange(port, make_request(c_run, 0, 0).raw).body,
              make_request(c_run, 0, 0).body);
    // "before" is taken once their containers and timers are gone.
    ASSERT_TRUE(containers_gone(docker.started(), 60s));
    const std::size_t fds_before = settled_fd_count(pid);
    const std::size_t threads_before = settled_count(pid, "task");
    const long rss_before = vm_rss_kib(pid);
    // The warm-up runs are already in the recorder's list; this count is used below to skip them.
    const std::size_t containers_before = docker.started().size();

    Tally tally;
    const auto end = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Thread arguments are copied by default and a Tally can't be, so it goes by reference. It
        // has to outlive the clients, which are joined below.
        clients.emplace_back(client_loop, c, port, end, std::ref(tally));
    }
    // Resident memory, sampled while the clients run and drain.
    std::atomic<bool> done{false};
    // A plain long is enough: only the sampler touches it while that thread runs, and it is read
    // here after the join.
    long rss_peak = rss_before;
    std::thread sampler([&] {
        while (!done) {
            rss_peak = std::max(rss_peak, vm_rss_kib(pid));
            std::this_thread::sleep_for(200ms);
        }
    });
    // Clients are joined before the sampler is told to stop, so memory is also sampled while the
    // last requests drain.
    for (auto& client : clients) client.join();
    done = true;
    sampler.join();

    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(tally.lost.load(), 0);
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_EQ(tally.answered.load(), tally.sent.load());
    for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
    // Without this a kind that was never sent would go unnoticed, as the totals above would still
    // agree.
    for (int k = 0; k < kind_count; ++k) {
        EXPECT_GT(tally.per_kind[k].load(), 0) << kKindNames[k] << " was never answered";
    }

    // Afterwards: the last runs end within the longest limit; then every
    // container is gone and the service is back to its threads and
    // descriptors.
    const std::vector<std::string> started = docker.started();
    // The names past the warm-up ones are those started under load. This relies on the recorder
    // listing them in starting order.
    const std::set<std::string> ours(
        started.begin() + static_cast<std::ptrdiff_t>(containers_before), started.end());
    EXPECT_TRUE(containers_gone({ours.begin(), ours.end()}, kLongestLimit + 60s))
        << "some containers never went";
    auto existing = existing_containers();
    std::size_t left = 0;
    for (const std::string& name : ours) left += existing.count(name);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(sandbox_processes(ours), 0u);
    // Both counts come from one reading, taken once they are back at the baseline or after the
    // wait has run out.
    const auto [fds_after, threads_after] = fds_and_threads_back_to(pid, fds_before, threads_before);
    EXPECT_LE(fds_after, fds_before);
    EXPECT_LE(threads_after, threads_before);
    const long rss_after = vm_rss_kib(pid);
    // The peak catches growth that is given back later, the last reading growth that stays.
    EXPECT_LE(rss_peak, rss_before + kRssBoundKib);
    EXPECT_LE(rss_after, rss_before + kRssBoundKib);
    EXPECT_TRUE(probe(port));

    std::string kinds;
    for (int k = 0; k < kind_count; ++k) {
        kinds +=
            std::string(k ? ", " : "") + kKindNames[k] + " " + std::to_string(tally.per_kind[k]);
    }
    std::printf(
        "[reliability] load: %d sent, %d answered right, %d wrong, %d lost (%s); "
        "containers %zu started, %zu left; fds %zu -> %zu; threads %zu -> %zu; "
        "VmRSS %ld KiB before, %ld peak, %ld after\n",
        tally.sent.load(), tally.answered.load(), tally.wrong.load(), tally.lost.load(),
        kinds.c_str(), ours.size(), left, fds_before, fds_after, threads_before, threads_after,
        rss_before, rss_peak, rss_after);
}

}  // namespace
}  // namespace zembo_test
