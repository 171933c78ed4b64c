/*
 * Implements the scene commands on top of obs_request. Listing reads GetSceneList and keeps only
 * well-formed names, and switching sends SetCurrentProgramScene with a trimmed name.
 */
#include "obs/scene_commands.hpp"

#include "common/text/white_space.hpp"

#include "obs/connection_commands.hpp"

namespace lumo::obs {

Json to_json(const ObsScenes& s) {
  Json j = Json::object();
  j["scenes"] = Json::array();
  for (const auto& name : s.scenes) j["scenes"].push_back(name);
  j["currentScene"] = s.current_scene;
  return j;
}

// Example: [{"sceneName":"A"}, 3, {"sceneName":5}, {"sceneName":"B"}] gives ["A","B"]; a non-array
// gives an empty list.
std::vector<std::string> collect_scene_names(const Json& scenes) {
  std::vector<std::string> names;
  if (!scenes.is_array()) return names;
  for (const auto& element : scenes) {
    if (!element.is_object()) continue;
    auto it = element.find("sceneName");
    if (it != element.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

Task<Result<ObsScenes>> obs_get_scenes(ObsState& state) {
  std::string request_type = "GetSceneList";
  Json request_data = Json::object();
  auto data = co_await obs_request(state, std::move(request_type), std::move(request_data));
  if (!data) co_return fail(std::move(data.error()));
  ObsScenes result;
  // Missing or wrongly typed fields leave the defaults, no scenes and an empty current scene,
  // without an error.
  if (data->is_object()) {
    if (auto it = data->find("scenes"); it != data->end() && it->is_array()) result.scenes = collect_scene_names(*it);
    if (auto it = data->find("currentProgramSceneName"); it != data->end() && it->is_string())
      result.current_scene = it->get<std::string>();
  }
  co_return result;
}

Task<Result<bool>> obs_set_scene(ObsState& state, std::string scene_name) {
  auto name = text::trim_unicode_white_space(scene_name);
  // A blank or whitespace-only name fails before any lock is taken or any request is sent.
  if (name.empty()) co_return fail(kObsMissingSceneName);
  Json data = Json::object();
  data["sceneName"] = std::string(name);
  std::string request_type = "SetCurrentProgramScene";
  auto done = co_await obs_request(state, std::move(request_type), std::move(data));
  if (!done) co_return fail(std::move(done.error()));
  // True only once OBS has accepted the request; OBS's failure comment passes through as the
  // error.
  co_return true;
}

}  // namespace lumo::obs
