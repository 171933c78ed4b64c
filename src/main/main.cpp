// The lumo executable: the application shell run with the configuration build linked in.
#include "app_config.hpp"
#include "shell/startup.hpp"

int main() {
  auto splash_video = lumo::app_config::splash_video_address();
  lumo::shell::ProgramConfig config{
      .build_context = &lumo::app_config::build_context,
      .splash_video_url = splash_video ? *splash_video : std::string(),
      .extra_splash_script = lumo::app_config::extra_splash_script(),
  };
  if (auto delay = lumo::app_config::splash_delay_override()) config.splash_delay = *delay;
  return lumo::shell::program_main(config);
}
