// The station in a process of its own that a test kills midway: it opens the station of the
// data directory given, connects to the sshd given, starts fetching a large remote file and
// opens a staging upload, prints "RUNNING" once its partial file has been written to, and waits
// to be killed.
//   transfer_kill_child DATA_DIR PORT USER KEY_FILE REMOTE_PATH
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "remotefs/context.hpp"
#include "ssh/helpers.hpp"
#include "transfer/entries.hpp"
#include "transfer/opening.hpp"
#include "transfer/staging.hpp"

using namespace nrv;

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    ssh::test::Env env;
    ssh::ConnectRequest q;
    q.host = "127.0.0.1";
    q.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    q.username = argv[3];
    q.auth_type = "key";
    q.private_key_path = argv[4];
    q.host_key_policy = "accept";
    auto id = env.open(q);
    if (!id) {
        std::cerr << "connect: " << id.error() << "\n";
        return 1;
    }
    auto station = std::make_shared<transfer::Station>(transfer::open_station(argv[1]),
                                                       env.rt.executor(), env.rt.blocking());
    auto attachment = std::make_shared<transfer::Attachment>();
    attachment->find_sftp = remotefs::sessions_finder(*env.reg);
    station->attach(attachment);
    auto added =
        core::block_on(env.rt.executor(), transfer::add_remote_entries(station, *id, {argv[5]}));
    if (!added || added->added.size() != 1) return 1;
    if (!transfer::stage_local_begin(*station, "half.bin", 10)) return 1;
    for (;;) {
        {
            std::lock_guard lk(station->state_mu);
            for (auto& [jid, slot] : station->st.jobs)
                // Past two of the fetch's 4 MiB write batches: its partial file is on disk.
                if (slot.job.bytes > (12u << 20)) {
                    std::cout << "RUNNING " << added->added[0].id << std::endl;
                    for (;;) pause();
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
