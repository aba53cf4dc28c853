// The command lines of the key-management and volume verbs.
#include <CLI/CLI.hpp>

#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

// Describes the key-slot, header and volume verbs to CLI11 and connects each to the function that
// carries it out. AddKeyVerbs creates the subcommands and binds their options to one options
// struct per verb. When a verb has been parsed, its callback passes that struct and the globals to
// the matching Run function and puts the exit code in rc. The subcommands create and check come
// from the caller, and two functions here add key options to them. AddSecretOptions gives several
// verbs the same two options, with what worked into the help text to say whose secret is meant.
void AddSecretOptions(CLI::App* verb, SecretOptions* s, const char* what)
{
    verb->add_option("--passphrase-file", s->passphraseFile,
                     std::string("Passphrase ") + what + " from FILE (- for stdin)");
    verb->add_option("--key-file", s->keyFile, std::string("Key file ") + what + " (a slot secret of 1 to 8192 bytes)");
}

}  // namespace

void AddCreateKeyOptions(CLI::App* create, CreateOptions* o)
{
    create->add_option("--key-file", o->keyFile, "Slot 0 opened by this key file (1 to 8192 bytes), not a passphrase");
    create->add_option("--label", o->label, "The image's label (up to 48 bytes)");
    AddKdfOptions(create, &o->kdf);
}

// Binds the secret and the cost cap but not o->image or o->slot, so the caller has to supply the
// image. The flag goes to a bool of its own, apart from o, which tells the caller whether it was
// given.
void AddCheckIntegrityOptions(CLI::App* check, TestSecretOptions* o, bool* integrity)
{
    check->add_flag("--integrity", *integrity,
                    "check --integrity IMAGE: check every sector of an image made with --integrity against its tags, "
                    "offline, and list those that fail (exit 1)");
    AddSecretOptions(check, &o->secret, "that opens the image, for --integrity,");
    AddAllowKdfAbove(check, &o->allowAbove);
}

// The options structs are static because CLI11 writes to them and runs the callbacks after this
// function has returned; plain locals would be gone by then. The callbacks hold rc and g by
// reference, so both must outlive the parse.
void AddKeyVerbs(CLI::App& app, Globals& g, int& rc)
{
    static AddKeyOptions add;
    auto* a = app.add_subcommand("add-key", "Seal the image's master secret in another key slot");
    a->add_option("IMAGE", add.image, "Image file")->required();
    AddSecretOptions(a, &add.existing, "of an existing slot");
    a->add_option("--new-passphrase-file", add.fresh.passphraseFile,
                  "New passphrase from FILE (- for stdin; the same file as --passphrase-file gives its next line)");
    a->add_option("--new-key-file", add.fresh.keyFile, "New slot opened by this key file");
    // No range is attached, so the parser lets a value such as 7 through to the verb; -1 stays
    // when the option is absent.
    a->add_option("--slot", add.slot, "Slot to fill, 0 to 3 (default: the first empty one)");
    a->add_flag("--force-password", add.forcePassword, "Accept a new passphrase that the quality check finds weak");
    // This also registers --allow-kdf-above; calling AddAllowKdfAbove here as well would make
    // CLI11 throw for a duplicate option.
    AddKdfOptions(a, &add.kdf);
    // Callbacks return nothing, so rc is how the exit code gets out.
    a->callback([&rc, &g] { rc = RunAddKey(g, add); });

    static RemoveKeyOptions remove;
    auto* r = app.add_subcommand("remove-key", "Empty a key slot");
    r->add_option("IMAGE", remove.image, "Image file")->required();
    r->add_option("--slot", remove.slot, "Slot to empty, 0 to 3 (default: the slot the secret given opens)");
    AddSecretOptions(r, &remove.secret, "of a slot that stays");
    r->add_flag("--force", remove.force, "Remove the last slot too (nothing opens the image afterwards)");
    AddAllowKdfAbove(r, &remove.allowAbove);
    r->callback([&rc, &g] { rc = RunRemoveKey(g, remove); });

    static TestSecretOptions test;
    auto* t = app.add_subcommand("test-passphrase", "Exit 0 when a key slot opens with the secret, without mounting");
    t->add_option("IMAGE", test.image, "Image file")->required();
    AddSecretOptions(t, &test.secret, "to test");
    t->add_option("--slot", test.slot, "Try this slot only");
    AddAllowKdfAbove(t, &test.allowAbove);
    t->callback([&rc, &g] { rc = RunTestPassphrase(g, test); });

    static UpgradeOptions upgrade;
    auto* u = app.add_subcommand(
        "upgrade", "Rewrite a version-1 header as version 2, keeping the passphrase, and add the header's second copy");
    u->add_option("IMAGE", upgrade.image, "Image file")->required();
    // UpgradeOptions has no field for a key file, so this verb binds its own passphrase option
    // instead of calling AddSecretOptions.
    u->add_option("--passphrase-file", upgrade.passphraseFile, "Passphrase from FILE (- for stdin)");
    AddKdfOptions(u, &upgrade.kdf);
    u->callback([&rc, &g] { rc = RunUpgrade(g, upgrade); });

    static RelabelOptions relabel;
    auto* l = app.add_subcommand("relabel", "Set the image's label (up to 48 bytes)");
    l->add_option("IMAGE", relabel.image, "Image file")->required();
    // Positionals are filled in the order they are registered, so IMAGE has to come before LABEL.
    l->add_option("LABEL", relabel.label, "New label")->required();
    AddSecretOptions(l, &relabel.secret, "of a slot");
    AddAllowKdfAbove(l, &relabel.allowAbove);
    l->callback([&rc, &g] { rc = RunRelabel(g, relabel); });

    static ResizeOptions resize;
    auto* z = app.add_subcommand("resize", "Grow or shrink the volume of an unmounted image; grow a mounted one");
    z->add_option("IMAGE", resize.image, "Image file")->required();
    // The size stays text here, so the parser accepts a malformed one and the suffix is left for
    // the verb to interpret.
    z->add_option("--size", resize.size, "New volume size in bytes (K, M, G, T suffixes)")->required();
    z->add_flag("--fill", resize.fill,
                "Write random bytes over the added part instead of leaving it sparse (an unmounted image only)");
    z->add_flag("--force", resize.force, "Allow shrinking, which cuts off the end of the volume");
    z->add_option("--progress", resize.progress, "With --fill: auto (a bar on a terminal), none or json");
    z->callback([&rc, &g] { rc = RunResize(g, resize); });

    static ReencryptOptions reencrypt;
    auto* e = app.add_subcommand("reencrypt", "Encrypt every sector under a new master secret and cipher, in place");
    e->add_option("IMAGE", reencrypt.image, "Image file")->required();
    e->add_option("--cipher", reencrypt.cipher, "New cipher (default: the current one)");
    // A vector option would otherwise take several arguments at once and could swallow IMAGE. With
    // expected(1) each use takes one, and TakeAll gathers the repeats in order: --passphrase-file
    // a --passphrase-file b disk.img gives a and b, and leaves disk.img as the image.
    e->add_option("--passphrase-file", reencrypt.passphraseFiles,
                  "Passphrase of a slot to keep from FILE (- for stdin); once per slot, a file named again gives its "
                  "next line")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    e->add_option("--key-file", reencrypt.keyFiles, "Key file of a slot to keep; once per slot")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    e->add_flag("--force", reencrypt.force, "Drop the key slots whose secret is not given");
    e->add_flag("--resume", reencrypt.resume, "Finish an interrupted re-encryption");
    e->add_flag("--insecure-cipher", reencrypt.insecureCipher, "Allow none, xor and rc4, which do not protect data");
    e->add_flag(
        "--integrity", reencrypt.integrity,
        "Convert to an integrity image (aes-xts or twofish-xts, a tag per sector), as create --integrity makes");
    e->add_flag("--no-integrity", reencrypt.noIntegrity,
                "Convert an integrity image to one without tags, checking every tag first");
    e->add_option("--progress", reencrypt.progress, "auto (a bar on a terminal), json or none");
    AddAllowKdfAbove(e, &reencrypt.allowAbove);
    // Stored in the globals, not in ReencryptOptions, so it reaches RunReencrypt through g.
    AddAllowSwapSecrets(e, &g.allowSwapSecrets);
    e->callback([&rc, &g] { rc = RunReencrypt(g, reencrypt); });

    static RepairOptions repair;
    auto* p = app.add_subcommand("repair", "Restore a damaged copy of the header from the other, which a secret opens");
    p->add_option("IMAGE", repair.image, "Image file")->required();
    AddSecretOptions(p, &repair.secret, "of a slot");
    AddAllowKdfAbove(p, &repair.allowAbove);
    p->callback([&rc, &g] { rc = RunRepair(g, repair); });

    static BenchmarkOptions bench;
    auto* b = app.add_subcommand("benchmark", "Measure each cipher through the crypto service and the key derivation");
    b->add_flag("--json", bench.json, "Print JSON");
    // The range check makes the parser itself refuse a value such as 20, so the callback does not
    // run.
    b->add_option("--seconds", bench.seconds, "Time per measurement (0.05 to 10)")->check(CLI::Range(0.05, 10.0));
    b->callback([&rc, &g] { rc = RunBenchmark(g, bench); });
}

}  // namespace veldractl
