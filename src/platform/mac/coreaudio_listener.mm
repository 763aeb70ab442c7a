#include "platform/mac/coreaudio_listener.h"

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace quillet::mac {
namespace {

// The layout of CoreAudio's AudioObjectPropertyAddress.
struct PropertyAddress {
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};

using ListenerProc = std::int32_t (*)(std::uint32_t object, std::uint32_t count,
                                      const PropertyAddress* addresses, void* client);
using AddListenerFn = std::int32_t (*)(std::uint32_t object, const PropertyAddress* address,
                                       ListenerProc proc, void* client);

constexpr std::uint32_t four_cc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

constexpr std::uint32_t SYSTEM_OBJECT = 1;
constexpr std::uint32_t DEFAULT_INPUT_DEVICE = four_cc("dIn ");
constexpr std::uint32_t SCOPE_GLOBAL = four_cc("glob");
constexpr std::uint32_t ELEMENT_MAIN = 0;

std::int32_t on_change(std::uint32_t, std::uint32_t, const PropertyAddress*, void* client) {
    (*static_cast<std::function<void()>*>(client))();
    return 0;
}

class CoreAudioListener final : public DefaultInputListener {
public:
    void register_listener(std::function<void()> on_change_fn) override {
        void* lib = dlopen("/System/Library/Frameworks/CoreAudio.framework/CoreAudio", RTLD_LAZY);
        if (!lib)
            throw Error("CoreAudio framework not found");
        auto add = reinterpret_cast<AddListenerFn>(dlsym(lib, "AudioObjectAddPropertyListener"));
        if (!add)
            throw Error("CoreAudio framework not found");
        static const PropertyAddress address{DEFAULT_INPUT_DEVICE, SCOPE_GLOBAL, ELEMENT_MAIN};
        // The callback target stays valid for the life of the process, like the
        // registration itself.
        auto* target = new std::function<void()>(std::move(on_change_fn));
        std::int32_t status = add(SYSTEM_OBJECT, &address, on_change, target);
        if (status != 0) {
            delete target;
            throw Error(fmt::format("AudioObjectAddPropertyListener returned {}", status));
        }
    }
};

}  // namespace

std::unique_ptr<DefaultInputListener> make_default_input_listener() {
    return std::make_unique<CoreAudioListener>();
}

}  // namespace quillet::mac
