// veldractl: creates, unlocks, mounts and unmounts encrypted images through the host. Each verb
// is registered by a small function below; the verbs themselves live in the cmd_*.cpp files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "image_format/held_image.h"
#include "prompts/secret_memory.h"
#include "socket_path.h"
#include "verbs/commands.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace {

using namespace veldractl;

// What a registration needs: the app, the global options and where the verb puts its exit code.
struct Verbs {
    // These refer to locals of main. The callbacks copy this struct, and the copies still refer to
    // the same locals, which must outlive app.parse.
    CLI::App& app;
    Globals& g;
    int& rc;
};

void AddCreate(Verbs v)
{
    // Static because CLI11 keeps a reference to each bound variable and writes it during parsing,
    // after this function has returned; a plain local would be gone by then. The callback can also
    // name o without capturing it. The other registrations below follow the same pattern.
    static CreateOptions o;
    auto* c = v.app.add_subcommand("create", "Make a new encrypted image");
    c->add_option("IMAGE", o.image, "Image file to make")->required();
    c->add_option("--size", o.size,
                  "Volume size in bytes (K, M, G, T suffixes); on a block device the whole device, left out");
    // The name is not checked against a list here, unlike --progress; it reaches RunCreate as
    // typed.
    c->add_option("--cipher", o.cipher,
                  "aes-xts (default), twofish-xts; aes, twofish, blowfish, 3des; rc4, xor, none need --insecure-cipher")
        ->capture_default_str();
    c->add_flag("--insecure-cipher", o.insecureCipher, "Allow rc4, xor or none, which do not keep data secret");
    c->add_option("--passphrase-file", o.passphraseFile, "Read the passphrase from FILE (- for stdin)");
    c->add_flag("--force-password", o.forcePassword, "Accept a passphrase that the quality check finds weak");
    c->add_flag("--fill", o.fill, "Write every sector as encrypted zeros instead of leaving it sparse");
    c->add_flag("--integrity", o.integrity,
                "Seal every sector with a tag, so that a changed or moved sector reads as an error (aes-xts or "
                "twofish-xts; implies --fill)");
    c->add_option("--progress", o.progress, "With --fill: auto (a bar on a terminal), none or json")
        ->check(CLI::IsMember({"auto", "none", "json"}))
        ->capture_default_str();
    c->add_flag("--force", o.force, "Replace an existing file");
    // This flag lands in the shared Globals instead of o. mount binds the same field, and as one
    // command runs one verb the two do not clash.
    AddAllowSwapSecrets(c, &v.g.allowSwapSecrets);
    AddCreateKeyOptions(c, &o);
    // RunCreate executes while app.parse is still running; its result travels through v.rc to
    // main's return value.
    c->callback([v] { v.rc = RunCreate(v.g, o); });
}

void AddMount(Verbs v)
{
    static MountOptions o;
    auto* m = v.app.add_subcommand("mount", "Unlock an image and serve it under a drive letter");
    m->add_option("IMAGE", o.image, "Image file")->required();
    m->add_option("LETTER", o.letter, "Drive letter, A to Y")->required();
    m->add_option("--passphrase-file", o.passphraseFile, "Read the passphrase from FILE (- for stdin)");
    m->add_option(
        "--key-file", o.keyFile,
        "A key-file slot's secret; with --cipher, raw mode: 64 key bytes then 512 whitening bytes, no header");
    AddAllowKdfAbove(m, &o.allowKdfAbove);
    // --cipher changes what --key-file means, and --force below concerns that raw mode. No rule
    // here ties the three together, so RunMount receives whatever mix was given.
    m->add_option("--cipher", o.cipher, "Cipher of a --key-file mount");
    // The option is kept so that --allow-discards can exclude it: giving both is a parse error.
    auto* ro = m->add_flag("--read-only", o.readOnly, "The disk refuses writes");
    m->add_flag("--allow-discards", o.allowDiscards,
                "Trims punch holes in the image (shows which parts of the volume are unused)")
        ->excludes(ro);
    m->add_option("--cache", o.cache, "Image caching: writeback (host page cache, durable at flush; default) or none")
        ->check(CLI::IsMember({"none", "writeback"}));
    m->add_flag("--force", o.force, "With --key-file and --cipher: mount even over an image that has a header");
    AddAllowSwapSecrets(m, &v.g.allowSwapSecrets);
    m->callback([v] { v.rc = RunMount(v.g, o); });
}

void AddUnmount(Verbs v)
{
    static UnmountOptions o;
    auto* u = v.app.add_subcommand("unmount", "Remove a letter, delete its disk, free its key");
    u->add_option("LETTER", o.letter, "Drive letter")->required();
    u->add_flag("--force", o.force, "Unmount even while programs or NBD connections have the disk open");
    u->callback([v] { v.rc = RunUnmount(v.g, o); });
}

void AddList(Verbs v)
{
    static bool json = false;
    auto* l = v.app.add_subcommand("list", "Show the letters in use with their images, sizes, ciphers and users");
    l->add_flag("--json", json, "Print JSON");
    l->callback([v] { v.rc = RunList(v.g, json); });
}

// One verb with three jobs, told apart by its arguments: two positionals compare a letter with an
// image, a lone one names an image whose header copies are checked, and a lone one with
// --integrity starts the integrity check.
void AddCheck(Verbs v)
{
    static std::string letter, image;
    static TestSecretOptions sealed;
    static bool integrity = false;
    auto* k = v.app.add_subcommand("check", "check LETTER IMAGE: exit 0 when LETTER is served by IMAGE, 1 otherwise; "
                                            "check IMAGE: report damage to either copy of its header (exit 1)");
    // The first positional is stored in letter even when it names an image: check disk.img leaves
    // disk.img in letter and image empty.
    k->add_option("LETTER", letter, "Drive letter (or, alone, the image whose header copies are checked)")->required();
    k->add_option("IMAGE", image, "Image file");
    AddCheckIntegrityOptions(k, &sealed, &integrity);
    k->callback([v] {
        // The integrity check takes its image from the first positional, so a second one would be
        // dropped without a word if it were not refused here.
        if (integrity && !image.empty()) {
            std::fprintf(stderr, "veldractl: check --integrity takes one IMAGE\n");
            v.rc = kExitUsage;
            return;
        }
        // The lone positional becomes the image of the integrity check; the other two branches do
        // not read sealed.
        sealed.image = letter;
        v.rc = integrity       ? RunCheckIntegrity(v.g, sealed)
               : image.empty() ? RunCheckHeader(letter)
                               : RunCheck(v.g, letter, image);
    });
}

void AddPasswd(Verbs v)
{
    static PasswdOptions o;
    auto* p = v.app.add_subcommand("passwd", "Change the passphrase of an image");
    p->add_option("IMAGE", o.image, "Image file")->required();
    p->add_option("--passphrase-file", o.passphraseFile, "Current passphrase from FILE (- for stdin)");
    p->add_option("--new-passphrase-file", o.newPassphraseFile,
                  "New passphrase from FILE (- for stdin; the same file as --passphrase-file gives its next line)");
    p->add_flag("--force-password", o.forcePassword, "Accept a new passphrase that the quality check finds weak");
    // This brings --allow-kdf-above along; registering that flag here as well would make CLI11
    // throw for a duplicate option.
    AddKdfOptions(p, &o.kdf);
    p->callback([v] { v.rc = RunPasswd(v.g, o); });
}

void AddHeaderVerbs(Verbs v)
{
    // These three belong to header-backup alone. header-restore binds its own RestoreOptions
    // below, so the two verbs share no state.
    static std::string image, file;
    static bool force = false;
    auto* b = v.app.add_subcommand("header-backup", "Copy an image's header to FILE");
    b->add_option("IMAGE", image, "Image file")->required();
    b->add_option("FILE", file, "Backup file")->required();
    b->add_flag("--force", force, "Replace an existing backup");
    b->callback([v] { v.rc = RunHeaderBackup(image, file, force); });

    static RestoreOptions restore;
    auto* r = v.app.add_subcommand("header-restore", "Write a header backup back into an image");
    r->add_option("IMAGE", restore.image, "Image file")->required();
    r->add_option("FILE", restore.backup, "Backup file")->required();
    r->add_option("--passphrase-file", restore.passphraseFile, "The backup's passphrase from FILE (- for stdin)");
    r->add_option("--key-file", restore.keyFile, "A key file of one of the backup's slots");
    r->add_flag("--force", restore.force,
                "Write a backup that cannot be shown to hold the image's key (its header damaged, say)");
    r->add_flag("--yes", restore.yes, "Do not ask for confirmation");
    r->callback([v] { v.rc = RunHeaderRestore(v.g, restore); });
}

void AddInfo(Verbs v)
{
    static std::string image;
    static bool json = false;
    auto* i = v.app.add_subcommand("info", "Show what an image's header says in the clear");
    i->add_option("IMAGE", image, "Image file")->required();
    i->add_flag("--json", json, "Print JSON");
    // No Globals are passed, so the value of --socket does not reach this verb.
    i->callback([v] { v.rc = RunInfo(image, json); });
}

void AddServe(Verbs v)
{
    static ServeOptions o;
    auto* s = v.app.add_subcommand("serve", "Serve the mounted letters as NBD exports through nbdkit");
    // The option objects are kept because the excludes rules need both sides: --unix with --tcp,
    // and --in-host with --tcp or --no-blocksize-filter, are parse errors.
    auto* su =
        s->add_option("--unix", o.unixPath, "Listen on this Unix socket (default: nbd.sock beside the host's socket)");
    auto* st = s->add_option("--tcp", o.tcp, "Listen on TCP ADDRESS:PORT ([IPV6]:PORT)");
    su->excludes(st);
    s->add_option("--letter", o.letter, "Serve only this letter's disk (the default export)");
    s->add_flag("--background", o.background, "Detach nbdkit, print its URI and process id");
    s->add_option("--pidfile", o.pidFile,
                  "nbdkit's pid file, in a folder only you may write (default: beside the host's socket)");
    s->add_flag("--read-only", o.readOnly, "Serve the disks read-only");
    s->add_option("--max-connections", o.maxConnections, "NBD connections served at once (default 64)")
        ->check(CLI::Range(1u, 1024u));
    auto* nb = s->add_flag("--no-blocksize-filter", o.noBlocksizeFilter,
                           "Leave out nbdkit's blocksize filter (clients must then send whole 512-byte sectors)");
    // The filter is the default; the old flag that asked for it is still accepted.
    static bool ignored = false;
    // The variable behind this flag is never read. The flag only has to parse, and it still
    // conflicts with --no-blocksize-filter.
    s->add_flag("--blocksize-filter", ignored, "The default: nbdkit's blocksize filter in front")->excludes(nb);
    s->add_option("--tls", o.tls, "nbdkit's --tls: off, on or require")->check(CLI::IsMember({"off", "on", "require"}));
    s->add_option("--tls-certificates", o.tlsCertificates, "nbdkit's --tls-certificates DIR");
    s->add_option("--tls-psk", o.tlsPsk, "nbdkit's --tls-psk FILE");
    // With two separate flags RunServe can tell a peer check that was asked for, one that was
    // turned off, and neither given; both together are refused.
    auto* verify = s->add_flag("--tls-verify-peer", o.tlsVerifyPeer,
                               "Only clients with a certificate of the CA in --tls-certificates (the default with it)");
    s->add_flag("--no-tls-verify-peer", o.noTlsVerifyPeer, "With --tls-certificates, serve clients without one too")
        ->excludes(verify);
    // Of the limits named in the help text, the rules here enforce those on --tcp and the
    // blocksize filter; the TLS options and --letter reach RunServe together with this flag.
    auto* inHost = s->add_flag("--in-host", o.inHost,
                               "Ask the host to serve NBD itself on --unix, with no nbdkit in between (whole 512-byte "
                               "sectors only; no TCP, TLS or --letter), until the host stops");
    inHost->excludes(st)->excludes(nb);
    s->add_option("--plugin", o.plugin,
                  "The plugin nbdkit-veldra-plugin.so (default: $VELDRA_NBD_PLUGIN, the install or build tree)");
    s->callback([v] { v.rc = RunServe(v.g, o); });
}

void AddHostVerbs(Verbs v)
{
    // status binds json and stop binds force; each stays false unless its flag is given.
    static bool json = false, force = false;
    auto* s =
        v.app.add_subcommand("status", "Show the host (socket, pid, uid, uptime), its disks and background servers");
    s->add_flag("--json", json, "Print JSON");
    s->callback([v] { v.rc = RunStatus(v.g, json); });

    auto* t = v.app.add_subcommand("stop", "End the background servers and, when no disk is mounted, the host");
    t->add_flag("--force", force, "Unmount every disk first, cutting off whoever uses them");
    t->callback([v] { v.rc = RunStop(v.g, force); });
}

void AddDemo(Verbs v)
{
    static bool keep = false;
    auto* d = v.app.add_subcommand("demo", "Run the demonstration with a private host");
    d->add_flag("--keep", keep, "Keep the demo's directory");
    d->callback([v] { v.rc = RunDemo(keep); });
}

// The end of --help (and so of the manual page made from it): exit codes and environment.
std::string Footer()
{
    std::string text = "Exit status:\n";
    // The codes come from a table, so an entry added there shows up in the help without a change
    // here. The environment text below is kept by hand.
    for (const ExitCodeMeaning& r : kExitCodeMeanings)
        text += "  " + std::to_string(r.code) + "  " + r.meaning + "\n";
    text += "\nEnvironment:\n"
            "  VELDRA_SOCKET      the host's socket when --socket is not given\n"
            "  XDG_RUNTIME_DIR    the default socket's directory for users other than root (unset:\n"
            "                     /run/user/UID when private to the user, else /tmp/veldra-UID)\n"
            "  VELDRA_HOST        the veldra-host program that mount, create --fill and serve start\n"
            "  VELDRA_NBDKIT      the nbdkit program of serve\n"
            "  VELDRA_NBD_PLUGIN  the NBD plugin of serve\n"
            "  VELDRACTL_KDF_DEFAULT  PASSES:MEMORY_KIB:LANES in place of the measured derivation of a new\n"
            "                     key slot (for test suites)\n"
            "\nSee also:\n"
            "  veldra-host(8); the full manual, veldractl.md, is installed under share/doc/veldra.\n";
    return text;
}

// The names of the verbs, for "unknown verb" and "no verb".
std::string VerbNames(const CLI::App& app)
{
    std::string names;
    // With a filter, get_subcommands goes through the registered verbs. Without one it returns
    // those already parsed, and main calls this before parsing, when there are none.
    for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + s->get_name();
    return names;
}

// The first word that is not a global option or its value: the verb the user meant, or empty.
std::string GivenVerb(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --socket PATH is two words, so PATH has to be skipped or it would pass for the verb:
        // --socket /tmp/h.sock list must yield list. The form --socket=PATH is one word and is
        // caught by the dash test below. Another global option that takes a value would need the
        // same treatment.
        if (a == "--socket") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-')
            continue;
        return a;
    }
    return {};
}

// The one line for an option the verb does not take, with what to use instead where a user is
// likely to look for it there; empty when every option is the verb's.
std::string UnknownOption(const CLI::App& app, const std::string& verb, int argc, char** argv)
{
    // A hint applies when verb and option both match; an unknown option without an entry gets the
    // pointer to the verb's --help instead.
    static const struct {
        const char* verb;
        const char* option;
        const char* instead;
    } kInstead[] = {
        {"passwd", "--key-file",
         "; passwd changes a passphrase: replace a key file with add-key --new-key-file, then remove-key"},
        {"passwd", "--slot", "; passwd changes the slot the passphrase opens"},
    };
    const CLI::App* sub = app.get_subcommand(verb);
    bool afterVerb = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!afterVerb) {
            // Words up to and including the verb are passed over, because global options are not
            // the verb's to judge.
            afterVerb = a == verb;
            continue;
        }
        // After a bare -- the remaining words are positionals, even those that start with dashes.
        if (a == "--")
            break;
        // Words without two leading dashes, such as values and short options, are not examined.
        if (a.rfind("--", 0) != 0 || a == "--help" || a == "--help-all")
            continue;
        // --key-file=a.key is looked up as --key-file. Without an equals sign find returns npos,
        // and substr then keeps the whole word.
        std::string name = a.substr(0, a.find('='));
        if (sub->get_option_no_throw(name))
            continue;
        std::string text = verb + " has no option " + name;
        for (const auto& k : kInstead)
            if (verb == k.verb && name == k.option)
                return text + k.instead;
        return text + " (veldractl " + verb + " --help)";
    }
    return {};
}

// Looks at the whole command line, also past the verb, so mount --help skips the verb checks in
// main and is answered by CLI11.
bool AsksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "--version")
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before parsing, since the verbs, and with them the reading of secrets, run
    // inside app.parse.
    KeepSecretsOutOfDumps();
    Globals g;
    const char* socketFromEnvironment = std::getenv("VELDRA_SOCKET");
    // An empty VELDRA_SOCKET counts as not set. The result is only a starting value: --socket
    // binds to the same field and overwrites it.
    g.socketPath = socketFromEnvironment && *socketFromEnvironment ? socketFromEnvironment : DefaultSocketPath();
    bool noStart = false;
    int rc = 0;

    CLI::App app{"Creates, mounts and unmounts encrypted disk images served by veldra-host."};
    app.name("veldractl");
    app.set_help_all_flag("--help-all", "Show the help of every verb");
    app.set_version_flag("--version", std::string("veldractl ") + VELDRA_VERSION);
    app.add_option("--socket", g.socketPath,
                   "The host's socket (default: $VELDRA_SOCKET, else $XDG_RUNTIME_DIR/veldra/host.sock, "
                   "/run/user/UID/veldra/host.sock or /tmp/veldra-UID/host.sock; /run/veldra/host.sock for root)");
    app.add_flag("--no-start", noStart, "Do not start a host when none is running");
    bool allowUserFolders = false;
    app.add_flag("--allow-user-folders", allowUserFolders,
                 "As root, also write files in folders another user may change (they are still held open from "
                 "the first read to the last write)");
    // Set before the verbs are added, because CLI11 subcommands inherit the footer when they are
    // created.
    app.footer(Footer());
    app.require_subcommand(1);

    // Registration must come before the checks below: VerbNames, the verb lookup and UnknownOption
    // all consult the verbs that app holds by then.
    Verbs verbs{app, g, rc};
    for (auto add : {AddCreate, AddMount, AddUnmount, AddList, AddCheck, AddPasswd, AddHeaderVerbs, AddInfo, AddServe,
                     AddHostVerbs, AddDemo})
        add(verbs);
    AddKeyVerbs(app, g, rc);

    // The verb is checked ahead of the real parse so that a mistake gets one line listing the
    // verbs. Requests for help or the version skip this, since veldractl --help names no verb and
    // must still work.
    if (!AsksForHelp(argc, argv)) {
        std::string verb = GivenVerb(argc, argv);
        if (verb.empty())
            return Fail(kExitUsage, "no verb given; the verbs are " + VerbNames(app) + " (veldractl --help)");
        try {
            // Called only for its exception: CLI11 throws OptionNotFound when no verb has this
            // name.
            app.get_subcommand(verb);
        } catch (const CLI::OptionNotFound&) {
            return Fail(kExitUsage, "unknown verb '" + verb + "'; the verbs are " + VerbNames(app));
        }
    }
    // Runs once the options are read but before the chosen verb's callback, so the verb sees the
    // final autostart and folder settings. A plain callback on app would by default run after the
    // verb's, which is too late.
    app.parse_complete_callback([&] {
        g.autostart = !noStart;
        AllowUserFolders(allowUserFolders);
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0, and app.exit
        // prints their text. Real errors end in one line and kExitUsage: passwd disk.img --slot 1
        // gives "passwd has no option --slot; passwd changes the slot the passphrase opens".
        if (e.get_exit_code() != 0) {
            std::string verb = GivenVerb(argc, argv);
            if (std::string unknown = UnknownOption(app, verb, argc, argv); !unknown.empty())
                return Fail(kExitUsage, unknown);
            return Fail(kExitUsage, std::string(e.what()) + " (veldractl " + verb + " --help)");
        }
        return app.exit(e);
    }
    return rc;
}
