#pragma once
// A GPU texture owned through its handle: it lives as long as any copy of the
// handle and is freed with the last one.
#include <imgui.h>

#include <memory>

namespace orvanta {

struct Texture {
  ImTextureID id = nullptr;
  int width = 0;
  int height = 0;
  std::shared_ptr<void> owner;  // frees the texture when the last handle goes
};

}  // namespace orvanta
