/*
 * Provides the splash window's fixed settings and builds the script that start-up evaluates in
 * that window's blank page. The script is an immediately invoked arrow function. splash_script
 * writes its opening and the WEBM_URL constant, then appends the fixed body. The body replaces the
 * page with a video box and a hidden fallback card. It switches to the card when the address is
 * empty, when the video reports an error or its play promise rejects, or when no current frame has
 * arrived one second after the script ran.
 */
#include "shell/splash.hpp"

#include "common/json/json.hpp"

namespace lumo::shell {

framework::WindowConfig splash_window_config() {
  framework::WindowConfig w;
  w.label = std::string(splash_label);
  // The window opens on about:blank through the custom-protocol kind, so it shows nothing until
  // the splash script fills it.
  w.url = {framework::WindowUrl::Kind::CustomProtocol, std::string(splash_page)};
  w.title = "Loading";
  w.width = 420;
  w.height = 260;
  w.skip_taskbar = true;
  w.shadow = false;
  w.resizable = false;
  // Transparency, together with no decorations and no shadow, means only the script's 360 by 210
  // box shows inside the 420 by 260 window, since the script also makes the page background
  // transparent.
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.center = true;
  return w;
}

namespace {

// Everything after the video address. The body becomes one 360x210 box holding the video and the
// hidden fallback card; the card replaces the video when it fails to load or to start, or has no
// first frame a second after the script ran.
constexpr std::string_view kScriptBody = R"JS(;
  document.documentElement.style.background = "transparent";
  const body = document.body;
  body.style.margin = "0";
  body.style.width = "100vw";
  body.style.height = "100vh";
  body.style.display = "grid";
  body.style.placeItems = "center";
  body.style.background = "transparent";
  body.style.overflow = "hidden";
  body.style.fontFamily = "Segoe UI, Arial, sans-serif";
  body.innerHTML = `
    <div style="position:relative;width:360px;height:210px;display:flex;align-items:center;justify-content:center;pointer-events:none;">
      <video id="splashVideo" autoplay muted playsinline loop
        style="width:100%;height:100%;object-fit:contain;filter:drop-shadow(0 10px 26px rgba(8,47,73,.45));"></video>
      <div id="splashFallback"
        style="position:absolute;inset:0;display:none;flex-direction:column;align-items:center;justify-content:center;background:radial-gradient(120% 120% at 50% 0%,rgba(15,23,42,.95) 0%,rgba(2,6,23,.92) 70%,rgba(1,3,10,.9) 100%);border-radius:16px;border:1px solid rgba(56,189,248,.35);color:#e2e8f0;">
        <div style="font-size:18px;font-weight:700;letter-spacing:.2px;">Lumo lumo</div>
        <div style="margin-top:6px;font-size:12px;color:#93c5fd;">Loading application...</div>
        <div style="margin-top:12px;width:70%;height:5px;border-radius:999px;background:rgba(148,163,184,.22);overflow:hidden;">
          <div style="width:100%;height:100%;background:linear-gradient(90deg,#22d3ee,#3b82f6,#22d3ee);animation:splashMove 1.2s linear infinite;"></div>
        </div>
      </div>
    </div>`;
  const showFallback = () => {
    const video = document.getElementById("splashVideo");
    const card = document.getElementById("splashFallback");
    if (video) video.style.display = "none";
    if (card) card.style.display = "flex";
  };
  const video = document.getElementById("splashVideo");
  if (!WEBM_URL) {
    showFallback();
  } else if (video) {
    video.src = WEBM_URL;
    video.addEventListener("error", showFallback);
    video.addEventListener("canplay", () => {
      try {
        const started = video.play();
        if (started && typeof started.catch === "function") started.catch(showFallback);
      } catch (e) {
        showFallback();
      }
    });
    video.load();
    // A request that is accepted and never answered (a stalled server, a captive portal) brings no
    // error: without a first frame after a short wait the card takes over too.
    setTimeout(() => {
      if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) showFallback();
    }, 1000);
  }
  const style = document.createElement("style");
  style.textContent = "@keyframes splashMove { from { transform: translateX(-100%); } to { transform: translateX(100%); } }";
  document.head.appendChild(style);
})();
)JS";

}  // namespace

std::string splash_script(std::string_view webm_url) {
  // The opening "(() => {" is closed by the "})();" at the end of kScriptBody, so the two parts
  // form a valid script only together.
  std::string script = "(() => {\n  const WEBM_URL = ";
  // Going through the JSON writer quotes and escapes the address, so a quote or backslash in it
  // cannot end the literal early. An empty address becomes "", which is falsy in the script and
  // selects the loading card.
  script += json::write_compact(json::Json(std::string(webm_url)));  // a JS string literal
  // kScriptBody begins with ";", which ends the WEBM_URL declaration before the body's statements.
  script += kScriptBody;
  return script;
}

}  // namespace lumo::shell
