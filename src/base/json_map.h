// The map under Json's objects: members in insertion order, found by a hash index.
//   The members sit in one vector (the order files are written in); a map of more than
//   kIndexFrom members also keeps an open-addressing table of their positions, so a look-up
//   or an insertion costs the same in a map of ten members as in one of a hundred thousand.
//   Small maps keep no table and are searched in order, as cheap as a table there.
//   Erasing keeps the order of the rest; it costs the size of the map (as a vector erase).
// The interface is the part of a map that nlohmann::basic_json asks of its object type.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using allocator_type = Allocator;
  // Transparent: basic_json then looks keys up by string_view and const char* too.
  using key_compare = std::equal_to<>;

  static constexpr size_type kIndexFrom = 8;

  JsonMap() noexcept(noexcept(Container())) = default;
  explicit JsonMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  JsonMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  JsonMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }
  JsonMap(const JsonMap&) = default;
  JsonMap(JsonMap&&) noexcept = default;
  JsonMap& operator=(const JsonMap&) = default;
  JsonMap& operator=(JsonMap&&) noexcept = default;
  ~JsonMap() = default;

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  auto rbegin() noexcept { return items_.rbegin(); }
  auto rend() noexcept { return items_.rend(); }
  auto rbegin() const noexcept { return items_.rbegin(); }
  auto rend() const noexcept { return items_.rend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), UINT32_MAX - 1); }
  size_type capacity() const noexcept { return items_.capacity(); }
  void reserve(size_type n) {
    items_.reserve(n);
    // The table is made for n at once: no member is hashed again as the map fills.
    if (n > kIndexFrom) grow_to(n);
  }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  // ---- look-up

  template <class K>
  iterator find(const K& key) {
    return items_.begin() + static_cast<difference_type>(position(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return items_.begin() + static_cast<difference_type>(position(key));
  }
  template <class K>
  size_type count(const K& key) const {
    return position(key) == items_.size() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return position(key) != items_.size();
  }
  template <class K>
  T& at(const K& key) {
    const size_type at = position(key);
    if (at == items_.size()) throw std::out_of_range("key not found");
    return items_[at].second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type at = position(key);
    if (at == items_.size()) throw std::out_of_range("key not found");
    return items_[at].second;
  }

  // ---- insertion (a present key keeps its place and its value)

  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    const size_t h = hash(view);
    const size_type at = position(view, h);
    if (at != items_.size()) return {items_.begin() + static_cast<difference_type>(at), false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    added(h);
    return {std::prev(items_.end()), true};
  }
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  template <class It>
  void insert(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>)
      reserve(size() + static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  // ---- erasing (the rest keep their order)

  template <class K, std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    const size_type at = position(key);
    if (at == items_.size()) return 0;
    erase(items_.begin() + static_cast<difference_type>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator pos) { return erase(mutable_it(pos), std::next(mutable_it(pos))); }
  iterator erase(const_iterator first_c, const_iterator last_c) {
    const iterator first = mutable_it(first_c);
    const iterator last = mutable_it(last_c);
    if (first == last) return first;
    const auto gone = std::distance(first, last);
    const auto offset = std::distance(items_.begin(), first);
    // The keys are const: the members after the gap are rebuilt in place, one step left.
    for (auto it = first; std::next(it, gone) != items_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type(std::move(*std::next(it, gone)));
    }
    items_.resize(items_.size() - static_cast<size_type>(gone));
    reindex();
    return items_.begin() + offset;
  }

  void swap(JsonMap& other) noexcept {
    items_.swap(other.items_);
    slots_.swap(other.slots_);
  }

  // In order, as the vector compares.
  friend bool operator==(const JsonMap& a, const JsonMap& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const JsonMap& a, const JsonMap& b) { return a.items_ <=> b.items_; }

 private:
  // A slot holds a member's position + 1 (0: empty) and the upper half of its key's hash.
  struct Slot {
    uint32_t pos1 = 0;
    uint32_t tag = 0;
  };

  static size_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  static uint32_t tag_of(size_t h) noexcept { return static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32); }

  iterator mutable_it(const_iterator it) { return items_.begin() + (it - items_.cbegin()); }

  template <class K>
  size_type position(const K& key) const {
    const std::string_view view(key);
    return position(view, slots_.empty() ? 0 : hash(view));
  }

  // The member's position, size() when absent.
  size_type position(std::string_view key, size_t h) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < items_.size(); ++i)
        if (std::string_view(items_[i].first) == key) return i;
      return items_.size();
    }
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(h);
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.pos1 == 0) return items_.size();
      if (slot.tag == tag && std::string_view(items_[slot.pos1 - 1].first) == key) return slot.pos1 - 1;
    }
  }

  void place(size_type pos, size_t h) {
    const size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s].pos1 != 0) s = (s + 1) & mask;
    slots_[s] = Slot{static_cast<uint32_t>(pos + 1), tag_of(h)};
  }

  // The last member was just appended.
  void added(size_t h) {
    if (slots_.empty()) {
      if (items_.size() > kIndexFrom) reindex();
      return;
    }
    if (items_.size() * 2 > slots_.size()) grow_to(items_.size());
    else place(items_.size() - 1, h);
  }

  // A table for at least n members, kept at most half full.
  void grow_to(size_type n) {
    size_t cap = 16;
    while (cap < n * 2) cap *= 2;
    if (cap <= slots_.size() && items_.size() * 2 <= slots_.size()) return;
    slots_.assign(cap, Slot{});
    for (size_type i = 0; i < items_.size(); ++i) place(i, hash(items_[i].first));
  }

  void reindex() {
    slots_.clear();
    if (items_.size() > kIndexFrom) grow_to(items_.size());
  }

  Container items_;
  std::vector<Slot> slots_;
};

}  // namespace orvane
