// The version text that boot loaders show (the header's kernel_version
// points at it): "4.2.0 (user@host) #tag SMP <date>".
//
// Taken from the environment so that a build can be repeated byte for byte:
//   SOURCE_DATE_EPOCH  the build time, seconds since 1970 (default: now)
//   OVREN_BUILD_USER   the user's name   (default: $USER, else "root")
//   OVREN_BUILD_HOST   the host's name   (default: the host name)
//   OVREN_BUILD_TAG    the build tag     (default: "1")
#pragma once

#include <stdint.h>

#include <string>

namespace mkimage {

// The date as "Thu Jan 1 00:00:00 UTC 1970": always UTC, no padding, so
// the parts are separated by single spaces whatever the locale.
std::string version_date(int64_t seconds_since_1970);

std::string version_text(const std::string &user, const std::string &host, const std::string &tag,
                         int64_t seconds_since_1970);

// Reads the variables above. Returns "" or the reason they are unusable.
std::string version_text_from_environment(std::string *text);

} // namespace mkimage
