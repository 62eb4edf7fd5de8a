// The request intake and the envelope writer on large texts: reading a
// CodeInfo from a 400 KB body and writing a 1 MiB envelope. Throughput is
// reported in bytes per second of the JSON text read or written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/code_info.hpp"
#include "res/res.hpp"

namespace {

// Source text of about `size` bytes: ordinary program lines with quotes,
// backslashes, tabs and some non-ASCII letters, as submitted code has.
std::string sample_code(std::size_t size) {
    static constexpr std::string_view kLines[] = {
        "def größe(n):\n",
        "\tif n < 2:\n",
        "\t\treturn \"klein\"\n",
        "    print(f\"{n}\\t{n * n}\", end='\\n')  # 平方\n",
        "for i in range(100): total += i\n",
    };
    std::string code;
    code.reserve(size + 64);
    for (std::size_t i = 0; code.size() < size; ++i) code += kLines[i % std::size(kLines)];
    code.resize(size);
    // Never end inside a multi-byte character.
    while (!code.empty() && (static_cast<unsigned char>(code.back()) & 0xC0) == 0x80) {
        code.pop_back();
    }
    if (!code.empty() && static_cast<unsigned char>(code.back()) >= 0xC0) code.pop_back();
    return code;
}

// A request body of `size` bytes or a little less: {"lang","code","input"}.
std::string sample_body(std::size_t size) {
    std::string code_json = boost::json::serialize(boost::json::string_view(sample_code(size)));
    code_json.resize(size - 64);
    // Cut after a whole escape or character, then close the string.
    while (!code_json.empty()) {
        const auto c = static_cast<unsigned char>(code_json.back());
        if (c == '\\' || (c & 0xC0) == 0x80 || c >= 0xC0) {
            code_json.pop_back();
            continue;
        }
        // An odd run of backslashes before the end would escape the quote.
        std::size_t slashes = 0;
        for (auto it = code_json.rbegin() + 1; it != code_json.rend() && *it == '\\'; ++it) {
            ++slashes;
        }
        if (slashes % 2 == 1) {
            code_json.pop_back();
            continue;
        }
        break;
    }
    return R"({"lang":"python","code":)" + code_json + R"(","input":"3\n"})";
}

void read_code_info_400k(benchmark::State& state) {
    const std::string body = sample_body(400 * 1000);
    if (!std::holds_alternative<zembo_code::api::CodeInfo>(zembo_code::api::read_code_info(body))) {
        state.SkipWithError("the sample body is not a valid request");
        return;
    }
    for (auto _ : state) {
        auto info = zembo_code::api::read_code_info(body);
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

// A successful run's envelope whose stdout makes the written text 1 MiB
// (within one line's length).
zembo_code::res::Res sample_envelope(std::string_view line) {
    constexpr std::size_t kTarget = 1024 * 1024;
    constexpr std::size_t kFrame = sizeof R"({"code":0,"msg":"success","data":{"stderr":"","stdout":""}})";
    const std::string escaped_line = boost::json::serialize(boost::json::string_view(line));
    const std::size_t line_cost = escaped_line.size() - 2;  // without the quotes
    std::string stdout_text;
    for (std::size_t size = kFrame; size + line_cost <= kTarget; size += line_cost) {
        stdout_text += line;
    }
    zembo_code::res::Res envelope;
    boost::json::object data;
    data["stdout"] = stdout_text;
    data["stderr"] = "";
    envelope.data = std::move(data);
    return envelope;
}

void write_envelope(benchmark::State& state, std::string_view line) {
    const zembo_code::res::Res envelope = sample_envelope(line);
    std::size_t written = 0;
    for (auto _ : state) {
        std::string text = zembo_code::res::to_json(envelope);
        written = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
    state.counters["envelope_bytes"] = static_cast<double>(written);
}

// Program output: numbers, words, tabs, a non-ASCII word, a newline.
void to_json_1mib(benchmark::State& state) {
    write_envelope(state, "42\tgröße \"ok\" 平方 = 1764\n");
}

// Output of control characters only: every byte becomes \u00xx.
void to_json_1mib_control(benchmark::State& state) {
    write_envelope(state, "\x01\x02\x1b[0m\x7f\x03\n");
}

}  // namespace

BENCHMARK(read_code_info_400k)->Unit(benchmark::kMicrosecond);
BENCHMARK(to_json_1mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(to_json_1mib_control)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
