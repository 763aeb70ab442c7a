#pragma once
// The remote sender: posts one dictated text to a receiver program on a remote machine (used
// when a remote-desktop client has the focus and Config "remote_url" is set).
//
// Ownership and threading: main creates one RemoteSender over the process's HttpClient and
// passes it by reference; send_remote may be called from any thread. The only state is the
// once-per-process plaintext warning flag.
#include <atomic>
#include <string>

#include "core/net/http_client.h"

namespace quillet {

class RemoteSender {
  public:
    explicit RemoteSender(net::HttpClient& http);

    // True only when the receiver answered status 200. Never throws: every failure is logged
    // as a warning and answers false, so the caller can paste locally instead.
    bool send_remote(const std::string& text, const std::string& url, const std::string& key = {});

    static constexpr double TIMEOUT = 3.0;  // seconds, for connecting and for the reply

  private:
    net::HttpClient& http_;
    std::atomic<bool> plaintext_warned_{false};
};

}  // namespace quillet
