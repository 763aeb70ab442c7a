// Form bodies over a real loopback server, written by hand so that a case can end early,
// repeat a field or arrive in pieces the way a broken or hostile client sends them. A form
// reaches its handler only when it is whole and names each field once.
#include "core/net/http_server.h"

// Cases are written with designated initialisers that name only what each one sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_http.h"

namespace quillet::net {
namespace {

using nlohmann::json;
using quillet::testing::raw_exchange;
using quillet::testing::status_of;

const std::string BOUNDARY = "q7-Fz0Ab";
const std::string MULTIPART = "multipart/form-data; boundary=" + BOUNDARY;

struct Part {
    std::string name;
    std::string data;
    std::string filename;  // empty: a plain field
};

// A multipart body of `parts` with `eol` line ends, closed by its final boundary.
std::string multipart(const std::vector<Part>& parts, const std::string& eol = "\r\n") {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + BOUNDARY + eol + "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"" + eol + "Content-Type: audio/ogg";
        }
        body += eol + eol + p.data + eol;
    }
    return body + "--" + BOUNDARY + "--" + eol;
}

// What the handler saw, in the shape multipart() is given: plain fields and files by name.
json seen(const std::vector<Part>& parts) {
    json out = {{"fields", json::object()}, {"files", json::object()}};
    for (const Part& p : parts) {
        if (p.filename.empty()) {
            out["fields"][p.name] = p.data;
        } else {
            out["files"][p.name] = {{"filename", p.filename}, {"data", p.data}};
        }
    }
    return out;
}

std::string chunked(const std::string& body, size_t piece) {
    std::string out;
    for (size_t off = 0; off < body.size(); off += piece) {
        std::string chunk = body.substr(off, piece);
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

struct Upload {
    std::string body;
    std::string content_type = MULTIPART;
    std::optional<size_t> declared;  // a Content-Length other than the body's size
    bool chunked = false;            // sent as 7-byte chunks instead, with no length
    size_t write_bytes = 0;          // written in pieces of this size, 1 ms apart (0: at once)
};

struct Reply {
    int status = 0;
    json body;
};

class FormBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<HttpServer>(ServerOptions{});
        server_->add_route({"POST", "/form", BodyKind::Form, 256 * 1024,
                            [this](const ServerRequest& r) {
                                ++handled_;
                                json j = {{"fields", r.form}, {"files", json::object()}};
                                for (const auto& [name, f] : r.files) {
                                    j["files"][name] = {{"filename", f.filename},
                                                        {"data", f.data}};
                                }
                                return ServerResponse::json(200, j);
                            }});
        server_->start();
    }

    Reply post(const Upload& u) {
        std::string request = "POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Type: " + u.content_type + "\r\n";
        if (u.chunked) {
            request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(u.body, 7);
        } else {
            request += "Content-Length: " + std::to_string(u.declared.value_or(u.body.size())) +
                       "\r\n\r\n" + u.body;
        }
        auto raw = raw_exchange(server_->port(), request, 3000, u.write_bytes,
                                u.write_bytes > 0 ? 1 : 0);
        Reply reply{status_of(raw.received), json()};
        size_t start = raw.received.find("\r\n\r\n");
        if (start != std::string::npos) {
            reply.body = json::parse(raw.received.substr(start + 4), nullptr, false);
        }
        return reply;
    }

    std::unique_ptr<HttpServer> server_;
    std::atomic<int> handled_{0};
};

const std::vector<Part> NOTE_AND_AUDIO = {{"note", "plain value"},
                                          {"audio", "OggS\r\n--\r\n-\x01\x02\r", "a.ogg"}};

const std::string URLENCODED_TYPE = "application/x-www-form-urlencoded";
const std::string URLENCODED = "a=1&b=h%C3%A9llo+world&empty=&flag";
const json URLENCODED_SEEN = {
    {"fields", {{"a", "1"}, {"b", "h\xC3\xA9llo world"}, {"empty", ""}, {"flag", ""}}},
    {"files", json::object()}};

TEST_F(FormBodyTest, WholeFormsReachTheHandlerIntact) {
    std::vector<Part> many;
    for (int i = 0; i < 40; ++i) many.push_back({"f" + std::to_string(i), std::to_string(i * i)});
    many.push_back({"audio", std::string(3000, 'a'), "long.ogg"});
    std::string closed = multipart(NOTE_AND_AUDIO);
    struct Case {
        const char* name;
        Upload upload;
        json expected;
    };
    const Case cases[] = {
        {"at once", {.body = closed}, seen(NOTE_AND_AUDIO)},
        {"quoted boundary",
         {.body = closed, .content_type = "multipart/form-data; boundary=\"" + BOUNDARY + "\""},
         seen(NOTE_AND_AUDIO)},
        {"many parts", {.body = multipart(many)}, seen(many)},
        {"chunked", {.body = closed, .chunked = true}, seen(NOTE_AND_AUDIO)},
        {"a byte at a time", {.body = closed, .write_bytes = 1}, seen(NOTE_AND_AUDIO)},
        {"no line end after the closing boundary",
         {.body = closed.substr(0, closed.size() - 2)},
         seen(NOTE_AND_AUDIO)},
        {"an empty file", {.body = multipart({{"audio", "", "a.ogg"}})},
         seen({{"audio", "", "a.ogg"}})},
        {"URL-encoded, last field without a value",
         {.body = URLENCODED, .content_type = URLENCODED_TYPE},
         URLENCODED_SEEN},
        {"URL-encoded, a byte at a time",
         {.body = URLENCODED, .content_type = URLENCODED_TYPE, .write_bytes = 1},
         URLENCODED_SEEN},
    };
    for (const Case& c : cases) {
        Reply r = post(c.upload);
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, c.expected) << c.name;
    }
}

const char* const UNFINISHED = "The form data ended before its closing boundary";
const char* const NO_PARTS =
    "The form data has no part delimited by the boundary its Content-Type names";

TEST_F(FormBodyTest, UnfinishedFormsAreRefusedAndNotHandled) {
    const std::string closed = multipart(NOTE_AND_AUDIO);
    const std::string closing = "\r\n--" + BOUNDARY + "--\r\n";
    const std::string open = closed.substr(0, closed.size() - closing.size());
    const std::string other = multipart({{"audio", "OggS", "a.ogg"}});
    struct Case {
        const char* name;
        Upload upload;
        std::string detail;
    };
    const Case cases[] = {
        {"no closing boundary", {.body = open}, UNFINISHED},
        {"closing boundary without its dashes", {.body = open + "\r\n--" + BOUNDARY}, UNFINISHED},
        {"a new part that never ends", {.body = open + "\r\n--" + BOUNDARY + "\r\n"}, UNFINISHED},
        // libmicrohttpd reads the declared bytes and holds back the tail that could begin a
        // boundary: the file came to the handler 4 bytes short.
        {"Content-Length short of the bytes sent",
         {.body = closed, .declared = open.size() - 4},
         UNFINISHED},
        {"chunked, no closing boundary", {.body = open, .chunked = true}, UNFINISHED},
        {"a byte at a time, no closing boundary", {.body = open, .write_bytes = 1}, UNFINISHED},
        // Boundaries are found only after a CR LF: the first field swallowed the rest.
        {"LF line ends", {.body = multipart({{"note", "x"}, {"audio", "OggS", "a.ogg"}}, "\n")},
         UNFINISHED},
        {"empty", {.body = ""}, NO_PARTS},
        {"a boundary other than the declared one",
         {.body = other, .content_type = "multipart/form-data; boundary=elsewhere"},
         NO_PARTS},
        {"URL-encoded, ending inside a %-escape",
         {.body = "a=1&b=%4", .content_type = URLENCODED_TYPE},
         "The form data ended inside a %-escape"},
    };
    for (const Case& c : cases) {
        Reply r = post(c.upload);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, json({{"detail", c.detail}})) << c.name;
    }
    EXPECT_EQ(handled_.load(), 0);
}

// Wherever a body stops, it is handled only if its closing boundary came, and then whole.
TEST_F(FormBodyTest, EveryCutBeforeTheClosingBoundaryIsRefused) {
    const std::string closed = multipart(NOTE_AND_AUDIO);
    const size_t closed_at = closed.rfind("--" + BOUNDARY + "--") + BOUNDARY.size() + 4;
    int accepted = 0;
    for (size_t cut = 0; cut <= closed.size(); ++cut) {
        Reply r = post({.body = closed.substr(0, cut)});
        if (cut >= closed_at) {
            ++accepted;
            EXPECT_EQ(r.status, 200) << "cut at " << cut;
            EXPECT_EQ(r.body, seen(NOTE_AND_AUDIO)) << "cut at " << cut;
        } else {
            EXPECT_EQ(r.status, 400) << "cut at " << cut << ": " << r.body;
        }
    }
    EXPECT_EQ(handled_.load(), accepted);
}

// A second part under a name already given was appended to the first one's value, so two
// recordings reached the handler as one file.
TEST_F(FormBodyTest, RepeatedFieldNamesAreRefused) {
    std::vector<Part> one_byte_parts(200, Part{"audio", "x", "a.ogg"});
    struct Case {
        const char* name;
        Upload upload;
        const char* field;
    };
    const Case cases[] = {
        {"two files",
         {.body = multipart({{"audio", "OggS1", "a.ogg"}, {"audio", "OggS2", "b.ogg"}})},
         "audio"},
        {"two plain fields", {.body = multipart({{"note", "one"}, {"n", ""}, {"note", "two"}})},
         "note"},
        {"a file and a plain field",
         {.body = multipart({{"audio", "OggS", "a.ogg"}, {"audio", "x"}})},
         "audio"},
        {"an empty file, then one with data",
         {.body = multipart({{"audio", "", "a.ogg"}, {"audio", "OggS", "a.ogg"}})},
         "audio"},
        {"many one-byte files", {.body = multipart(one_byte_parts)}, "audio"},
        {"two files, a byte at a time",
         {.body = multipart({{"audio", "OggS1", "a.ogg"}, {"audio", "OggS2", "a.ogg"}}),
          .write_bytes = 1},
         "audio"},
        {"URL-encoded", {.body = "a=1&b=2&a=3", .content_type = URLENCODED_TYPE}, "a"},
        {"URL-encoded, empty first", {.body = "b=2&a=&a=1", .content_type = URLENCODED_TYPE},
         "a"},
        {"URL-encoded, last without a value", {.body = "a=1&a", .content_type = URLENCODED_TYPE},
         "a"},
    };
    for (const Case& c : cases) {
        Reply r = post(c.upload);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        std::string detail =
            std::string("The form field \"") + c.field + "\" appears more than once";
        EXPECT_EQ(r.body, json({{"detail", detail}})) << c.name;
    }
    EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace quillet::net
