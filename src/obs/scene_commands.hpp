// obs_get_scenes and obs_set_scene.
#pragma once

#include "obs/state.hpp"

#include <string>
#include <vector>

namespace lumo::obs {

struct ObsScenes {
  std::vector<std::string> scenes;  // in OBS's order
  std::string current_scene;        // empty when OBS names none
};

// {"scenes":[…],"currentScene":…}
Json to_json(const ObsScenes& s);

// The `sceneName` texts of the array's object elements, in order; other elements are skipped.
std::vector<std::string> collect_scene_names(const Json& scenes);

inline constexpr const char* kObsMissingSceneName = "Thiếu tên scene cần chuyển.";

Task<Result<ObsScenes>> obs_get_scenes(ObsState& state);
Task<Result<bool>> obs_set_scene(ObsState& state, std::string scene_name);

}  // namespace lumo::obs
