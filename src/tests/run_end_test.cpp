// The table of run ends against the API description: every refusal kind the second API
// answers is documented there under the status the table gives it (and with `retry-after`
// where the table sends one), and every kind the description lists has a row. A kind moved
// to another status, misspelt, or added on one side only fails here.
#include "api/run_end.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <string>

#include "api/openapi.hpp"

namespace zembo_code::api {
namespace {

namespace json = boost::json;

const json::value& description() {
    static const json::value document = json::parse(yaml_to_json(openapi_yaml()));
    return document;
}

// The schema a `$ref` names, or the schema itself.
const json::object* resolved(const json::value& schema) {
    const json::object* object = schema.if_object();
    if (object == nullptr) return nullptr;
    if (const json::value* ref = object->if_contains("$ref")) {
        const std::string name(ref->as_string());
        const std::string prefix = "#/components/schemas/";
        if (!name.starts_with(prefix)) return nullptr;
        const json::value& schemas = description().at("components").at("schemas");
        const json::value* target = schemas.as_object().if_contains(name.substr(prefix.size()));
        return target ? target->if_object() : nullptr;
    }
    return object;
}

// The kinds an error schema admits: its `error.kind` const or enum.
std::set<std::string> kinds_of(const json::object& schema) {
    std::set<std::string> kinds;
    const json::value* kind = nullptr;
    if (const json::value* properties = schema.if_contains("properties")) {
        if (const json::value* error = properties->as_object().if_contains("error")) {
            if (const json::value* inner = error->as_object().if_contains("properties")) {
                kind = inner->as_object().if_contains("kind");
            }
        }
    }
    if (kind == nullptr || !kind->is_object()) return kinds;
    if (const json::value* one = kind->as_object().if_contains("const")) {
        kinds.insert(std::string(one->as_string()));
    }
    if (const json::value* many = kind->as_object().if_contains("enum")) {
        for (const json::value& name : many->as_array())
            kinds.insert(std::string(name.as_string()));
    }
    return kinds;
}

// Every documented answer that can carry `kind` with `status`: whether there is one, and
// whether one of them declares `retry-after`.
struct Documented {
    bool found = false;
    bool retry_after = false;
};

Documented documented(const std::string& kind, unsigned status) {
    Documented seen;
    for (const auto& [path, methods] : description().at("paths").as_object()) {
        for (const auto& [method, operation] : methods.as_object()) {
            const json::object* op = operation.if_object();
            if (op == nullptr || !op->contains("responses")) continue;
            const json::value* answer =
                op->at("responses").as_object().if_contains(std::to_string(status));
            if (answer == nullptr) continue;
            const json::value* content = answer->as_object().if_contains("content");
            if (content == nullptr) continue;
            const json::value* media = content->as_object().if_contains("application/json");
            if (media == nullptr) continue;
            const json::object* schema = resolved(media->at("schema"));
            if (schema == nullptr || !kinds_of(*schema).contains(kind)) continue;
            seen.found = true;
            if (const json::value* headers = answer->as_object().if_contains("headers")) {
                seen.retry_after = seen.retry_after || headers->as_object().contains("retry-after");
            }
        }
    }
    return seen;
}

TEST(RunEndTable, SecondApiKindsAreDocumentedUnderTheirStatus) {
    std::set<std::string> in_table;
    for (const RunEnd end : kEveryRunEnd) {
        const std::string kind(v2_kind(end));
        SCOPED_TRACE(kind.empty() ? "ran" : kind);
        if (end == RunEnd::ran) {
            EXPECT_EQ(v2_status(end), 200u);
            EXPECT_TRUE(kind.empty());
            continue;
        }
        ASSERT_FALSE(kind.empty());
        in_table.insert(kind);
        const Documented seen = documented(kind, v2_status(end));
        EXPECT_TRUE(seen.found) << "no documented " << v2_status(end) << " answer with " << kind;
        if (retry_after(end)) {
            EXPECT_TRUE(seen.retry_after) << "retry-after is not documented";
        }
    }
    std::set<std::string> listed;
    for (const json::value& name :
         description().at("components").at("schemas").at("ErrorKind").at("enum").as_array()) {
        listed.insert(std::string(name.as_string()));
    }
    EXPECT_EQ(in_table, listed);
}

// A run that a pool thread took always ends in an outcome that counts; the first API's
// envelopes exist for every kind its endpoint can answer.
TEST(RunEndTable, EveryRunnerFailureHasAnEnvelopeAndCounts) {
    using zembo_compiler::RunFailure;
    for (const RunFailure failure :
         {RunFailure::bad_template, RunFailure::invalid_limit, RunFailure::time_limit,
          RunFailure::docker_unstartable, RunFailure::no_stdin, RunFailure::read_failed,
          RunFailure::no_thread}) {
        SCOPED_TRACE(static_cast<int>(failure));
        const RunEnd end = end_of(failure);
        EXPECT_TRUE(has_v1_envelope(end));
        EXPECT_TRUE(counts_as_run(end));
        EXPECT_NE(v1_envelope(end, "x").code, 0);
        EXPECT_GE(v2_status(end), 500u);
    }
}

}  // namespace
}  // namespace zembo_code::api
