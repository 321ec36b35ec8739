// The built-in tables of site names. Constant data, in the order the site rules walk them.
#pragma once

#include <array>
#include <string_view>

namespace keldrin::sites {

// Social networks, messaging, microblogging, short video, photo sharing, forums, image boards,
// live streaming, chat and dating.
extern const std::array<std::string_view, 44> kDefaultSocial;
// Video streaming services and video sites, pirate streaming, alternative front ends of the
// largest video-sharing site, video downloaders.
extern const std::array<std::string_view, 34> kDefaultVideo;
// Browser-game portals and game platforms.
extern const std::array<std::string_view, 10> kDefaultGames;
// Adult sites.
extern const std::array<std::string_view, 50> kDefaultAdult;

// Put in front of every site; the empty prefix stands for the site itself.
extern const std::array<std::string_view, 14> kLabelPrefixes;

// API, media, chat-gateway and front-end hosts of the largest social services, blocked when
// they fall under the site list.
extern const std::array<std::string_view, 28> kExtraServiceHosts;

// Names that must stay reachable: "localhost" first, then domains the system itself and the
// operating system need.
extern const std::array<std::string_view, 15> kNeverBlock;

}  // namespace keldrin::sites
