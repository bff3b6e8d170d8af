#include "scratch_dir.h"

#include <stdlib.h>
#include <unistd.h>

namespace mkimage {

bool scratch_dir::make()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkimage.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return false;
    path = name.data();
    return true;
}

std::string scratch_dir::file(const char *name)
{
    files.push_back(path + "/" + name);
    return files.back();
}

scratch_dir::~scratch_dir()
{
    for (const std::string &f : files)
        unlink(f.c_str());
    if (!path.empty())
        rmdir(path.c_str());
}

} // namespace mkimage
