// The passphrase prompt names the image with the home folder written as ~, and only a whole
// leading folder of HOME is shortened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "prompts/unlock_prompt.h"

namespace {

TEST(PassphrasePrompt, ShortensTheHomeFolderOnlyAsAWholeLeadingFolder)
{
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/home/ann", 1);
    struct Case {
        const char* image;
        const char* prompt;
    };
    const Case cases[] = {
        {"/home/ann/secret.img", "Passphrase for ~/secret.img: "},
        {"/home/ann/a/b.img", "Passphrase for ~/a/b.img: "},
        {"/home/anna/x.img", "Passphrase for /home/anna/x.img: "},
        {"/home/ann", "Passphrase for /home/ann: "},
        {"/srv/home/ann/x.img", "Passphrase for /srv/home/ann/x.img: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(veldractl::PassphrasePrompt(c.image), c.prompt);
    EXPECT_EQ(veldractl::PassphrasePrompt("/home/ann/k.img", "New passphrase"), "New passphrase for ~/k.img: ");
    setenv("HOME", "/", 1);
    EXPECT_EQ(veldractl::PassphrasePrompt("/x.img"), "Passphrase for /x.img: ");
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
