// veldractl: creates, unlocks, mounts and unmounts encrypted images through the host.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "secret_memory.h"
#include "socket_path.h"

int main(int argc, char** argv)
{
    using namespace veldractl;
    KeepSecretsOutOfDumps();
    Globals g;
    g.socketPath = DefaultSocketPath();
    bool noStart = false;

    CLI::App app{"Creates, mounts and unmounts encrypted disk images served by veldra-host."};
    app.set_help_all_flag("--help-all", "Show the help of every verb");
    app.add_option("--socket", g.socketPath, "The host's socket")->capture_default_str();
    app.add_flag("--no-start", noStart, "Do not start a host when none is running");
    std::string kdfMemory;
    app.add_option("--max-kdf-memory", kdfMemory, "Refuse headers whose key derivation needs more memory (default 1G)");
    app.add_option("--max-kdf-passes", g.maxKdfPasses, "Refuse headers whose key derivation needs more passes")
        ->capture_default_str();
    app.require_subcommand(1);
    int rc = 0;

    CreateOptions create;
    auto* c = app.add_subcommand("create", "Make a new encrypted image");
    c->add_option("IMAGE", create.image, "Image file to make")->required();
    c->add_option("--size", create.size, "Volume size in bytes (K, M, G, T suffixes)")->required();
    c->add_option("--cipher", create.cipher, "aes, twofish, blowfish, 3des, rc4, xor or none")->capture_default_str();
    c->add_option("--passphrase-file", create.passphraseFile, "Read the passphrase from FILE (- for stdin)");
    c->add_flag("--fill", create.fill, "Write every sector as encrypted zeros instead of leaving it sparse");
    c->add_flag("--force", create.force, "Replace an existing file");
    c->callback([&] { rc = RunCreate(g, create); });

    MountOptions mount;
    auto* m = app.add_subcommand("mount", "Unlock an image and serve it under a drive letter");
    m->add_option("IMAGE", mount.image, "Image file")->required();
    m->add_option("LETTER", mount.letter, "Drive letter, A to Y")->required();
    m->add_option("--passphrase-file", mount.passphraseFile, "Read the passphrase from FILE (- for stdin)");
    m->add_option("--key-file", mount.keyFile, "Raw mode: 64 key bytes then 512 whitening bytes; no header read");
    m->add_option("--cipher", mount.cipher, "Cipher of a --key-file mount");
    m->callback([&] { rc = RunMount(g, mount); });

    std::string letter;
    auto* u = app.add_subcommand("unmount", "Remove a letter, delete its disk, free its key");
    u->add_option("LETTER", letter, "Drive letter")->required();
    u->callback([&] { rc = RunUnmount(g, letter); });

    bool json = false;
    auto* l = app.add_subcommand("list", "Show the letters in use with their images and ciphers");
    l->add_flag("--json", json, "Print JSON");
    l->callback([&] { rc = RunList(g, json); });

    std::string image, file;
    auto* k = app.add_subcommand("check", "Exit 0 when LETTER is served by IMAGE, 1 otherwise");
    k->add_option("LETTER", letter, "Drive letter")->required();
    k->add_option("IMAGE", image, "Image file")->required();
    k->callback([&] { rc = RunCheck(g, letter, image); });

    PasswdOptions passwd;
    auto* p = app.add_subcommand("passwd", "Change the passphrase of an image");
    p->add_option("IMAGE", passwd.image, "Image file")->required();
    p->add_option("--passphrase-file", passwd.passphraseFile, "Current passphrase from FILE (- for stdin)");
    p->add_option("--new-passphrase-file", passwd.newPassphraseFile,
                  "New passphrase from FILE (- for stdin; the same file as --passphrase-file gives its next line)");
    p->callback([&] { rc = RunPasswd(g, passwd); });

    bool force = false;
    auto* b = app.add_subcommand("header-backup", "Copy an image's header to FILE");
    b->add_option("IMAGE", image, "Image file")->required();
    b->add_option("FILE", file, "Backup file")->required();
    b->add_flag("--force", force, "Replace an existing backup");
    b->callback([&] { rc = RunHeaderBackup(image, file, force); });

    RestoreOptions restore;
    auto* r = app.add_subcommand("header-restore", "Write a header backup back into an image");
    r->add_option("IMAGE", restore.image, "Image file")->required();
    r->add_option("FILE", restore.backup, "Backup file")->required();
    r->add_option("--passphrase-file", restore.passphraseFile, "The backup's passphrase from FILE (- for stdin)");
    r->add_flag("--force", restore.force, "Write a backup that does not belong to the image");
    r->add_flag("--yes", restore.yes, "Do not ask for confirmation");
    r->callback([&] { rc = RunHeaderRestore(g, restore); });

    auto* i = app.add_subcommand("info", "Show what an image's header says in the clear");
    i->add_option("IMAGE", image, "Image file")->required();
    i->callback([&] { rc = RunInfo(image); });

    ServeOptions serve;
    auto* s = app.add_subcommand("serve", "Serve every mounted letter as an NBD export through nbdkit");
    auto* su = s->add_option("--unix", serve.unixPath, "Listen on this Unix socket (default: nbd.sock beside the host's socket)");
    auto* st = s->add_option("--tcp", serve.tcp, "Listen on TCP ADDRESS:PORT ([IPV6]:PORT)");
    su->excludes(st);
    s->add_flag("--background", serve.background, "Detach nbdkit and print its process id");
    s->add_option("--pidfile", serve.pidFile, "nbdkit's pid file (default: the socket's path + .pid)");
    s->add_flag("--read-only", serve.readOnly, "Serve the disks read-only");
    s->add_flag("--blocksize-filter", serve.blocksizeFilter,
                "Put nbdkit's blocksize filter in front, for clients that send unaligned requests (nbdfuse)");
    s->add_option("--tls", serve.tls, "nbdkit's --tls: off, on or require")->check(CLI::IsMember({"off", "on", "require"}));
    s->add_option("--tls-certificates", serve.tlsCertificates, "nbdkit's --tls-certificates DIR");
    s->add_option("--tls-psk", serve.tlsPsk, "nbdkit's --tls-psk FILE");
    auto* sv = s->add_flag("--tls-verify-peer", serve.tlsVerifyPeer,
                           "Only clients with a certificate of the CA in --tls-certificates (the default with it)");
    s->add_flag("--no-tls-verify-peer", serve.noTlsVerifyPeer, "With --tls-certificates, serve clients without one too")
        ->excludes(sv);
    s->add_option("--plugin", serve.plugin, "The plugin nbdkit-veldra-plugin.so (default: $VELDRA_NBD_PLUGIN, the install or build tree)");
    s->callback([&] { rc = RunServe(g, serve); });

    bool keep = false;
    auto* d = app.add_subcommand("demo", "Run the demonstration with a private host");
    d->add_flag("--keep", keep, "Keep the demo's directory");
    d->callback([&] { rc = RunDemo(keep); });

    app.parse_complete_callback([&] {
        g.autostart = !noStart;
        if (!kdfMemory.empty() && !SetKdfMemoryLimit(kdfMemory, &g))
            throw CLI::ValidationError("--max-kdf-memory", "a size such as 512M or 2G, not '" + kdfMemory + "'");
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0) {
            std::fprintf(stderr, "veldractl: %s\n", e.what());
            return 2;
        }
        return app.exit(e);
    }
    return rc;
}
