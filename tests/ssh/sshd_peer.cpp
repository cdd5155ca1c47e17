// A private OpenSSH sshd for tests written in other languages (the window tests): starts one
// fixture, prints one JSON line with what a client needs, and stops the server when its
// standard input closes. The line "stop" on standard input stops the server (and every session
// it serves) at once and answers "stopped", for tests of a server that goes away; the line
// "kill-connections" kills every session the server serves (a server that dies under its
// clients) while it goes on listening, and answers "killed"; the line "rotate" gives the server a
// new host key on the same port (a rebuilt server) and answers its fingerprint; the lines "pause"
// and "resume" stop the server and its sessions where they are and let them go on (a server that
// holds its answers back for a while), and answer "paused" and "resumed".
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/sshd.hpp"

int main() {
    using nrv::testing::KeyKind;
    try {
        auto sshd = nrv::testing::SshdFixture::start({.password_user = true});
        nlohmann::ordered_json info;
        info["host"] = sshd->host();
        info["port"] = sshd->port();
        info["user"] = sshd->password_user();
        info["password"] = sshd->password();
        info["loginUser"] = sshd->login_user();
        info["keyPath"] = sshd->client_key(KeyKind::ed25519).private_path.string();
        info["hostKeyFingerprint"] = sshd->host_key_fingerprint();
        info["knownHosts"] = sshd->known_hosts_path().string();
        info["log"] = (sshd->dir() / "sshd.log").string();
        std::cout << info.dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "stop") {
                sshd->stop();
                std::cout << "stopped" << std::endl;
            } else if (line == "kill-connections") {
                sshd->kill_connections();
                std::cout << "killed" << std::endl;
            } else if (line == "pause") {
                sshd->pause();
                std::cout << "paused" << std::endl;
            } else if (line == "resume") {
                sshd->resume();
                std::cout << "resumed" << std::endl;
            } else if (line == "rotate") {
                sshd->rotate_host_key();
                std::cout << sshd->host_key_fingerprint() << std::endl;
            }
        }
        sshd->stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sshd_peer: %s\n", e.what());
        return 1;
    }
}
