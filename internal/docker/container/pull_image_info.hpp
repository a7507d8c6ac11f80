// internal/docker/container/pull_image_info.hpp
//
// PullImageInfo: the description of one image pull. The service's docker configuration tells
// whether the image lives in a private registry and where its credentials are; the service,
// workspace and environment uuids go with the secret request for the registry password.
#pragma once

#include <string>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

struct PullImageInfo {
  std::string ServiceUuid;
  openapi::ServiceConfigurationDockerSchema ServiceConfiguration;
  std::string Image;  // full reference to pull
  std::string WorkspaceUuid;
  std::string EnvironmentUuid;
};

}  // namespace kestovan::docker
