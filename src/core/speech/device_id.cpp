#include "core/speech/device_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/util/atomic_file.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::device_id {
namespace {

// Changing the salt changes every machine's id; it keeps the digest from matching a plain
// SHA-256 of the machine id that other programs might send.
constexpr std::string_view SALT = "quillet-device-id-v1";

std::string hex(const unsigned char* data, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i)
        out += fmt::format("{:02x}", data[i]);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

std::string random_hex(size_t bytes) {
    std::string buffer(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no secure random source");
    }
    return hex(reinterpret_cast<const unsigned char*>(buffer.data()), bytes);
}

std::string read_first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    return text::trim(line);
}

bool looks_like_id(const std::string& s) {
    if (s.size() < 16)
        return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-')
            return false;
    }
    return true;
}

std::string stand_in_id(const std::filesystem::path& config_dir) {
    auto log = logging::get("stt_groq");
    auto path = config_dir / FALLBACK_FILE;
    std::string existing = read_first_line(path);
    if (looks_like_id(existing))
        return existing;
    if (std::filesystem::exists(path)) {
        log->warn("Device id file {} is unreadable; making a new one", path.string());
    }
    std::string fresh = random_hex(32);
    try {
        std::filesystem::create_directories(config_dir);
        atomic_file::write(path, fresh + "\n", atomic_file::OWNER_ONLY);
    } catch (const std::exception& e) {
        log->warn("Could not keep the device id ({}); using one for this run only", e.what());
    }
    return fresh;
}

}  // namespace

Sources Sources::for_this_system(const std::filesystem::path& config_dir) {
    Sources s;
    s.machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    s.config_dir = config_dir;
    for (const char* var : {"USER", "LOGNAME"}) {
        if (const char* v = std::getenv(var); v && *v) {
            s.user = v;
            break;
        }
    }
    return s;
}

std::string get_device_id(const Sources& sources) {
    std::string base;
    for (const auto& file : sources.machine_id_files) {
        base = read_first_line(file);
        if (!base.empty())
            break;
    }
    if (base.empty())
        base = stand_in_id(sources.config_dir);
    return sha256_hex(fmt::format("{}\n{}\n{}", SALT, base, sources.user));
}

}  // namespace quillet::device_id
