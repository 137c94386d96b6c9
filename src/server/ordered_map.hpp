#pragma once
// An insertion-ordered map from id to shared record: O(1) lookup, append,
// in-place replacement and order-preserving removal.
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harbolite {

template <class V>
class OrderedMap {
 public:
  using Ptr = std::shared_ptr<const V>;

  OrderedMap() = default;
  // A copy would keep the index pointing into the source's nodes; moving
  // transfers the nodes themselves, so views and iterators stay valid.
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // Appends, or replaces an existing entry keeping its position.
  void insert(const std::string& key, Ptr value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(std::string_view(order_.back().first), std::prev(order_.end()));
  }

  Ptr find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second->second;
  }

  Ptr erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    Ptr out = std::move(node->second);
    index_.erase(it);
    order_.erase(node);
    return out;
  }

  std::vector<Ptr> values() const {
    std::vector<Ptr> out;
    out.reserve(order_.size());
    for (const auto& [k, v] : order_) out.push_back(v);
    return out;
  }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using List = std::list<std::pair<std::string, Ptr>>;
  List order_;
  // Keys view the strings stored in the list nodes, which never move.
  std::unordered_map<std::string_view, typename List::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace harbolite
