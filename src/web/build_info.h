// The maker's links shown on the "about" page. They are fixed when the
// program is built: a packager sets them with compile definitions of the
// same names (for example -DPELORA_ABOUT_SITE="\"https://…\""); a build
// that sets none shows no links.
#pragma once

#include <string_view>

#ifndef PELORA_ABOUT_SITE
#define PELORA_ABOUT_SITE ""
#endif
#ifndef PELORA_ABOUT_DOWNLOADS
#define PELORA_ABOUT_DOWNLOADS ""
#endif
#ifndef PELORA_ABOUT_AUTHOR
#define PELORA_ABOUT_AUTHOR ""
#endif
#ifndef PELORA_ABOUT_AUTHOR_URL
#define PELORA_ABOUT_AUTHOR_URL ""
#endif

namespace pelora::web {

inline constexpr std::string_view kAboutSite = PELORA_ABOUT_SITE;
inline constexpr std::string_view kAboutDownloads = PELORA_ABOUT_DOWNLOADS;
inline constexpr std::string_view kAboutAuthor = PELORA_ABOUT_AUTHOR;
inline constexpr std::string_view kAboutAuthorURL = PELORA_ABOUT_AUTHOR_URL;

}  // namespace pelora::web
