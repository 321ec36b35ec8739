// The built-in tables of site names. Constant data, in the order the site rules walk them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/tables.h"

namespace keldrin::sites {

// Every entry of the four default parts is already canonical and distinct from the others, and
// none of them is a never-block name or a parent of one (no "googleusercontent.com", which would
// take the script host of the remote list with it).

// Social networks, messaging, microblogging, short video, photo sharing, forums, image boards,
// live streaming, chat and dating.
inline constexpr auto kDefaultSocial = std::to_array<std::string_view>({
    // The video-sharing site: main, short-link, privacy-mode and kids domains, image and video
    // delivery.
    "youtube.com",
    "youtu.be",
    "youtube-nocookie.com",
    "youtubekids.com",
    "ytimg.com",
    "googlevideo.com",
    "ggpht.com",
    // The social network with its short links, delivery network and messenger.
    "facebook.com",
    "fb.com",
    "fb.me",
    "fbcdn.net",
    "messenger.com",
    // Photo sharing and its microblogging sibling.
    "instagram.com",
    "cdninstagram.com",
    "threads.net",
    // Microblogging.
    "twitter.com",
    "x.com",
    "t.co",
    "twimg.com",
    "bsky.app",
    "tumblr.com",
    // Short video.
    "tiktok.com",
    "tiktokcdn.com",
    "tiktokv.com",
    "snapchat.com",
    // Forums and image boards.
    "reddit.com",
    "redd.it",
    "redditmedia.com",
    "9gag.com",
    "4chan.org",
    // Chat.
    "discord.com",
    "discord.gg",
    "discordapp.com",
    "discordapp.net",
    "omegle.com",
    // Messaging and other social networks.
    "whatsapp.com",
    "telegram.org",
    "pinterest.com",
    "vk.com",
    // Live streaming.
    "twitch.tv",
    "kick.com",
    // Dating.
    "tinder.com",
    "bumble.com",
    "badoo.com",
});

// Video streaming services and video sites, pirate streaming, alternative front ends of the
// largest video-sharing site, video downloaders.
inline constexpr auto kDefaultVideo = std::to_array<std::string_view>({
    // Streaming services and video sites.
    "netflix.com",
    "hulu.com",
    "disneyplus.com",
    "primevideo.com",
    "max.com",
    "peacocktv.com",
    "paramountplus.com",
    "crunchyroll.com",
    "pluto.tv",
    "tubitv.com",
    "vimeo.com",
    "dailymotion.com",
    "rumble.com",
    "bilibili.com",
    "nicovideo.jp",
    "odysee.com",
    "bitchute.com",
    "vevo.com",
    "funimation.com",
    "iq.com",
    // Pirate streaming.
    "fmovies.to",
    "soap2day.to",
    "123moviesfree.net",
    "putlocker.vip",
    "gogoanime.gg",
    // Alternative front ends of the video-sharing site.
    "yewtu.be",
    "piped.video",
    "invidious.nerdvpn.de",
    "inv.nadeko.net",
    // Video downloaders.
    "savefrom.net",
    "y2mate.com",
    "ssyoutube.com",
    "snaptik.app",
    "ytmp3.cc",
});

// Browser-game portals and game platforms.
inline constexpr auto kDefaultGames = std::to_array<std::string_view>({
    "miniclip.com",
    "poki.com",
    "crazygames.com",
    "coolmathgames.com",
    "kongregate.com",
    "y8.com",
    "friv.com",
    "roblox.com",
    "epicgames.com",
    "steampowered.com",
});

// Adult sites.
inline constexpr auto kDefaultAdult = std::to_array<std::string_view>({
    // Video tube sites.
    "pornhub.com",
    "phncdn.com",
    "xvideos.com",
    "xnxx.com",
    "xhamster.com",
    "redtube.com",
    "youporn.com",
    "tube8.com",
    "spankbang.com",
    "eporner.com",
    "tnaflix.com",
    "beeg.com",
    "porn.com",
    "youjizz.com",
    "motherless.com",
    "txxx.com",
    "hqporner.com",
    "thumbzilla.com",
    "4tube.com",
    "porntrex.com",
    "drtuber.com",
    "sunporno.com",
    "ixxx.com",
    "pornone.com",
    "upornia.com",
    "hclips.com",
    "porn300.com",
    "fapster.xxx",
    "xxxbunker.com",
    "pornhat.com",
    // Creator subscriptions.
    "onlyfans.com",
    "fansly.com",
    "manyvids.com",
    "fancentro.com",
    // Live cameras.
    "chaturbate.com",
    "stripchat.com",
    "bongacams.com",
    "livejasmin.com",
    "cam4.com",
    "camsoda.com",
    "myfreecams.com",
    // Drawn content.
    "rule34.xxx",
    "e-hentai.org",
    "nhentai.net",
    "hentaihaven.xxx",
    "hanime.tv",
    "gelbooru.com",
    // Stories, an adult-game forum and a directory of adult sites.
    "literotica.com",
    "f95zone.to",
    "theporndude.com",
});

// Ways around the block: web proxies and lists of open proxies, translation and cache proxies
// that show another site's pages under their own name, the host names of DNS-over-HTTPS services
// (which answer past the hosts file), and the download sites of VPNs, Tor and other tunnels. In
// the browsers' lists one entry covers a whole domain, such as every "*.translate.goog" page.
inline constexpr auto kDefaultAround = std::to_array<std::string_view>({
    // Web proxies and lists of open proxies.
    "croxyproxy.com",
    "proxysite.com",
    "kproxy.com",
    "hidester.com",
    "hidemyass.com",
    "4everproxy.com",
    "proxyium.com",
    "blockaway.net",
    "proxfree.com",
    "hide.me",
    "hidemy.name",
    "vpnbook.com",
    "free-proxy-list.net",
    "spys.one",
    "proxyscrape.com",
    // Translation and cache proxies.
    "translate.goog",
    "translatetheweb.com",
    "webcache.googleusercontent.com",
    "cachedview.nl",
    "web.archive.org",
    "archive.ph",
    "archive.today",
    "archive.is",
    // DNS-over-HTTPS services.
    "dns.google",
    "cloudflare-dns.com",
    "one.one.one.one",
    "dns.quad9.net",
    "doh.opendns.com",
    "dns.nextdns.io",
    "dns.adguard-dns.com",
    "dns.controld.com",
    "doh.dns.sb",
    // VPN, Tor and tunnel downloads.
    "torproject.org",
    "psiphon.ca",
    "psiphon3.com",
    "ultrasurf.us",
    "getlantern.org",
    "vpngate.net",
    "protonvpn.com",
    "nordvpn.com",
    "expressvpn.com",
    "surfshark.com",
    "mullvad.net",
    "windscribe.com",
    "tunnelbear.com",
    "hotspotshield.com",
    "privateinternetaccess.com",
    "cyberghostvpn.com",
    "hola.org",
    "browsec.com",
    "urban-vpn.com",
    "zenmate.com",
});

// Put in front of every site; the empty prefix stands for the site itself.
inline constexpr auto kLabelPrefixes = std::to_array<std::string_view>({
    "",
    "www.",
    "m.",
    "mobile.",
    "web.",
    "api.",
    "app.",
    "music.",
    "studio.",
    "i.",
    "s.",
    "static.",
    "video.",
    "accounts.",
});

// API, media, chat-gateway and front-end hosts of the largest social services, blocked when
// they fall under the site list.
inline constexpr auto kExtraServiceHosts = std::to_array<std::string_view>({
    // The video-sharing site.
    "music.youtube.com",
    "studio.youtube.com",
    "tv.youtube.com",
    "i.ytimg.com",
    "yt3.ggpht.com",
    "redirector.googlevideo.com",
    // The social network.
    "graph.facebook.com",
    "edge-chat.facebook.com",
    "static.xx.fbcdn.net",
    // The photo-sharing site.
    "i.instagram.com",
    "graph.instagram.com",
    "scontent.cdninstagram.com",
    // The microblogging site.
    "api.twitter.com",
    "mobile.twitter.com",
    "abs.twimg.com",
    "pbs.twimg.com",
    "video.twimg.com",
    // The short-video site.
    "vm.tiktok.com",
    "p16-sign-va.tiktokcdn.com",
    // The chat service.
    "gateway.discord.gg",
    "cdn.discordapp.com",
    "media.discordapp.net",
    // The forum aggregator; the last two are front ends on domains of their own, blocked only
    // when such a domain is on the list.
    "old.reddit.com",
    "gql.reddit.com",
    "i.redd.it",
    "v.redd.it",
    "teddit.net",
    "libreddit.kavin.rocks",
});

// Names that must stay reachable: "localhost" first, then domains the system itself and the
// operating system need.
inline constexpr auto kNeverBlock = std::to_array<std::string_view>({
    "localhost",
    // The operating system's web, update, account and office services.
    "microsoft.com",
    "windowsupdate.com",
    "live.com",
    "microsoftonline.com",
    "office.com",
    // The search engine; the script hosts also serve the remote block list.
    "google.com",
    "googleapis.com",
    "gstatic.com",
    "accounts.google.com",
    "script.google.com",
    "script.googleusercontent.com",
    // Code hosting, the product's own web domain and the payment service its pages use.
    "github.com",
    "keldrin.app",
    "stripe.com",
});

// Why each never-block entry stays reachable, as a short code the settings page turns into a
// sentence; in the order of kNeverBlock.
inline constexpr auto kNeverBlockWhy = std::to_array<std::string_view>({
    "local",
    "system",
    "system",
    "system",
    "system",
    "system",
    "safe_search",
    "web_parts",
    "web_parts",
    "sign_in",
    "keldrin_list",
    "keldrin_list",
    "code",
    "keldrin",
    "payments",
});
static_assert(kNeverBlockWhy.size() == kNeverBlock.size());

// The built-in categories, as the settings page names them, with their tables.
struct Category {
  std::string_view name;
  std::span<const std::string_view> sites;
};
inline constexpr std::array<Category, 5> kCategories = {{
    {"social", kDefaultSocial},
    {"video", kDefaultVideo},
    {"games", kDefaultGames},
    {"adult", kDefaultAdult},
    {"around", kDefaultAround},
}};

// No entry may be empty: an empty name or folder fragment would match every program or path.
static_assert(NoEmptyEntry(kDefaultSocial));
static_assert(NoEmptyEntry(kDefaultVideo));
static_assert(NoEmptyEntry(kDefaultGames));
static_assert(NoEmptyEntry(kDefaultAdult));
static_assert(NoEmptyEntry(kDefaultAround));
static_assert(NoEmptyEntry(kExtraServiceHosts));
static_assert(NoEmptyEntry(kNeverBlock));
static_assert(NoEmptyEntry(kNeverBlockWhy));
static_assert(NoEmptyEntry(std::span(kLabelPrefixes).subspan(1)));

}  // namespace keldrin::sites
