// The look-up loop shared by the dictionary benchmarks: cycles through a fixed key mix.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

template <class Key, class F>
void Lookups(benchmark::State& state, const std::vector<Key>& keys, F find) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
