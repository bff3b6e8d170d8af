/*
 * Creates a uniquely named directory and registers it for interrupt cleanup under one hold of the
 * signals. `path` is set only once both have succeeded, so the destructor does nothing after a
 * failed `make`.
 */
#include "scratch_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "interrupt_cleanup.h"

namespace mkimage {

bool scratch_dir::make()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkimage.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    interrupts_held hold;
    if (mkdtemp(name.data()) == nullptr)
        return false;
    if (!remove_on_interrupt(name.data(), true)) {
        rmdir(name.data());
        return false;
    }
    path = name.data();
    return true;
}

std::string scratch_dir::file(const char *name)
{
    return path + "/" + name;
}

scratch_dir::~scratch_dir()
{
    if (path.empty())
        return;
    // Whatever the tools left in it goes too, not only the files named.
    interrupts_held hold;
    // rmdir takes only an empty directory, so the files must go first.
    remove_directory_files(path.c_str());
    rmdir(path.c_str());
    keep_on_interrupt(path);
}

} // namespace mkimage
