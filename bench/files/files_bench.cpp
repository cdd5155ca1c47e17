// The remote file commands against OpenSSH's `sftp` on one private loopback sshd, side by side
// in one run: a whole-file download (sftp_download against `sftp get`) and an upload through the
// four upload commands with 1 MiB Base64 chunks as the file page sends them (against
// `sftp put`). Both clients log in with the same key as the same user; each transfer is timed
// from the first request to the last answer, and `sftp`'s own connection set-up (an empty batch
// run, timed separately) is taken off its figure, so both columns time the transfer alone. The
// best of the rounds counts.
//
// Environment: NRV_BENCH_DOWNLOAD_MIB (default 512), NRV_BENCH_UPLOAD_MIB (default 256),
// NRV_BENCH_ROUNDS (default 3).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/context.hpp"
#include "ssh/helpers.hpp"
#include "support/loopback.hpp"
#include "support/sftp_batch.hpp"

namespace {

using namespace nrv;
using bench::Clock;
using bench::die;
using bench::env_number;
using bench::secs_since;
using bench::sftp_batch;
namespace fx = nrv::testing;
namespace fs = std::filesystem;

// Fills the file with a xorshift sequence that restarts from the same nonzero value on each call,
// so a given size gives the same bytes in every run. The start must not be zero, because shifts
// and XORs of zero stay zero and the file would hold only zeros.
void write_pattern(const fs::path& p, std::uint64_t bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        // Blocks are generated whole and the last write is cut to what is left: for 2.5 MiB the
        // third write is 0.5 MiB.
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), bytes - done)));
    }
}

std::string file_sha(const fs::path& p) {
    core::Sha256 h;
    std::ifstream in(p, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The last read usually comes up short and puts the stream in a failed state, but gcount still
    // tells how many bytes arrived, so the tail is hashed before the loop ends. A size that is an
    // exact multiple of the buffer costs one more pass that adds zero bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The digest is used inside the one expression, so a temporary returned by finish lives until
    // hex_lower has read it.
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(h.finish().data()), 32));
}

}  // namespace

int main() {
    const std::uint64_t download_mib = env_number("NRV_BENCH_DOWNLOAD_MIB", 512);
    const std::uint64_t upload_mib = env_number("NRV_BENCH_UPLOAD_MIB", 256);
    // At least one round is needed, since the best times start at 1e9 and the hash checks below
    // read files that the rounds create.
    const int rounds = static_cast<int>(env_number("NRV_BENCH_ROUNDS", 3));

    auto sshd = fx::SshdFixture::start();
    fx::TempDir dir("nrv-files-bench");
    fx::TempDir downloads("nrv-files-bench-downloads");
    ::setenv("NRV_DOWNLOAD_DIR", downloads.path().c_str(), 1);
    const auto& key = sshd->client_key(fx::KeyKind::ed25519);
    auto client = fx::openssh_client({sshd.get()}, key, dir.path());

    ssh::test::Env env;
    auto id = env.open(ssh::test::key_request(*sshd, fx::KeyKind::ed25519));
    if (!id) die("connect: " + id.error());
    // Keeps a pointer into env, so it is declared after env and destroyed before it.
    remotefs::RemoteFs rfs;
    rfs.find = remotefs::sessions_finder(*env.reg);
    rfs.blocking = &env.rt.blocking();

    // The server runs on this machine, so this local path is also the remote path that both
    // clients ask for.
    const auto source = dir.path() / "source.bin";
    write_pattern(source, download_mib << 20);
    const std::string source_sha = file_sha(source);
    const double connect = [&] {
        double best = 1e9;
        for (int i = 0; i < rounds; ++i) best = std::min(best, sftp_batch(client, dir.path(), ""));
        return best;
    }();

    // Download.
    double ours_down = 1e9, theirs_down = 1e9;
    for (int i = 0; i < rounds; ++i) {
        // Each round starts without the previous copy, so both sides create a new file every time.
        fs::remove(downloads.path() / "ours.bin");
        auto t0 = Clock::now();
        auto r = env.run(remotefs::sftp_download(rfs, *id, source.string(), "ours.bin", true));
        double t = secs_since(t0);
        if (!r) die("sftp_download: " + r.error().message);
        ours_down = std::min(ours_down, t);
        fs::remove(dir.path() / "theirs.bin");
        double s = sftp_batch(
            client, dir.path(),
            "get " + source.string() + " " + (dir.path() / "theirs.bin").string() + "\n");
        // With a set-up of 0.2 s, a batch that took 1.2 s counts as 1.0 s.
        theirs_down = std::min(theirs_down, s - connect);
    }
    // Hashing waits until the loop is over and covers the last round's copy, the only one left.
    if (file_sha(downloads.path() / "ours.bin") != source_sha)
        die("the download differs from the source");
    fs::remove(downloads.path() / "ours.bin");
    fs::remove(dir.path() / "theirs.bin");

    // Upload: the chunks as the page sends them, already Base64.
    const auto up_source = dir.path() / "up-source.bin";
    write_pattern(up_source, upload_mib << 20);
    // Encoding happens before the clock starts and all chunks stay in memory, about a third larger
    // than the source: a full 1048576-byte chunk becomes 1398104 characters.
    std::vector<std::string> chunks;
    {
        std::ifstream in(up_source, std::ios::binary);
        std::string buf(1048576, '\0');
        // A short final read fails, yet its gcount keeps the loop going once more; the following
        // read yields zero and ends it, so no empty chunk is added.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            chunks.push_back(core::base64_encode(
                std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))));
    }
    const std::uint64_t up_bytes = upload_mib << 20;
    double ours_up = 1e9, theirs_up = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        // The uploadId from begin ties the chunks and the finish together. Chunks carry no offset,
        // so they go in file order, each answer checked before the next is sent.
        auto b = env.run(remotefs::sftp_upload_begin(
            rfs, *id, (dir.path() / "ours-up.bin").string(), up_bytes, true));
        if (!b) die("begin: " + b.error().message);
        std::string uid = (*b)["uploadId"];
        for (const auto& c : chunks) {
            auto r = env.run(remotefs::sftp_upload_chunk(rfs, *id, uid, c));
            if (!r) die("chunk: " + r.error().message);
        }
        auto f = env.run(remotefs::sftp_upload_finish(rfs, *id, uid));
        if (!f) die("finish: " + f.error().message);
        ours_up = std::min(ours_up, secs_since(t0));
        // Upload targets are not removed between rounds, so from the second round on both sides
        // write to a path that already exists.
        double s = sftp_batch(
            client, dir.path(),
            "put " + up_source.string() + " " + (dir.path() / "theirs-up.bin").string() + "\n");
        theirs_up = std::min(theirs_up, s - connect);
    }
    if (file_sha(dir.path() / "ours-up.bin") != file_sha(up_source))
        die("the upload differs from the source");

    auto mibs = [](std::uint64_t mib, double secs) { return static_cast<double>(mib) / secs; };
    std::printf("sftp connection set-up (taken off its figures): %.3f s\n", connect);
    // The ratio is OpenSSH's time over ours, so above 1 means ours is faster: 2.0 s against 1.6 s
    // prints 1.25.
    std::printf(
        "download %llu MiB: sftp_download %.3f s (%.0f MiB/s), sftp get %.3f s (%.0f MiB/s), ratio "
        "%.2f\n",
        static_cast<unsigned long long>(download_mib), ours_down, mibs(download_mib, ours_down),
        theirs_down, mibs(download_mib, theirs_down), theirs_down / ours_down);
    std::printf(
        "upload %llu MiB in 1 MiB Base64 chunks: upload commands %.3f s (%.0f MiB/s), sftp put "
        "%.3f s (%.0f MiB/s), ratio %.2f\n",
        static_cast<unsigned long long>(upload_mib), ours_up, mibs(upload_mib, ours_up), theirs_up,
        mibs(upload_mib, theirs_up), theirs_up / ours_up);
    return 0;
}
