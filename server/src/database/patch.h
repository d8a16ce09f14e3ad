// Patches: the fields of a record that a request body gave, and the "$set" that
// applies them.
//
// A patch lists the members a body may change, each with its rule of when it
// counts as given:
//   nonEmpty(&R::m)  the body's value is not empty (an empty text never clears)
//   present(&R::m)   the key arrived with a value that is not null (also "" or [])
// It binds the body by the record's JSON keys (other keys are ignored, whatever
// their type), remembers how each key arrived, and emits the given members under
// their store keys:
//
//   Patch<models::Team> patch{nonEmpty(&Team::Name), nonEmpty(&Team::WorkspaceID)};
//   if (!r.bind(patch, "Invalid request body")) return;   // handlers/kit.h
//   teams.setStamped(dl, byId(id), patch.set());
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "database/bson.h"
#include "models/codec.h"

namespace database {

enum class Given { kNonEmpty, kPresent };

template <class R>
struct PatchMember {
  size_t index;  // in R's field table
  Given rule;
};

template <class R, class M>
PatchMember<R> nonEmpty(M R::*member) {
  return {models::fieldIndex(member), Given::kNonEmpty};
}

template <class R, class M>
PatchMember<R> present(M R::*member) {
  return {models::fieldIndex(member), Given::kPresent};
}

template <class R>
class Patch {
 public:
  Patch(std::initializer_list<PatchMember<R>> members) : members_(members) {
    for (const auto& m : members_) mask_ |= models::FieldMask{1} << m.index;
  }

  // The bound values; members that were not given keep their empty values.
  const R& record() const { return rec_; }
  R& record() { return rec_; }

  // For the body binders: the fields they may fill and where they note arrivals.
  models::FieldMask mask() const { return mask_; }
  models::Arrival* arrivals() { return arrivals_.data(); }

  // Forgets everything bound: the body then gave nothing.
  void clear() {
    rec_ = R{};
    arrivals_.fill(models::Arrival::kAbsent);
  }

  template <class M>
  models::Arrival arrival(M R::*member) const {
    return arrivals_[models::fieldIndex(member)];
  }

  // Whether the member was given by its rule.
  template <class M>
  bool given(M R::*member) const {
    const size_t i = models::fieldIndex(member);
    for (const auto& m : members_) {
      if (m.index == i) return given(m);
    }
    return false;
  }

  bool empty() const {
    for (const auto& m : members_) {
      if (given(m)) return false;
    }
    return true;
  }

  // The fields of the "$set": each given member under its store key, in the order
  // the patch lists them.
  Document set() const {
    Document out;
    const auto& t = R::fields();
    for (const auto& m : members_) {
      if (given(m)) t[m.index].ops->appendValue(out.get(), rec_, t[m.index]);
    }
    return out;
  }

 private:
  bool given(const PatchMember<R>& m) const {
    const auto& f = R::fields()[m.index];
    if (m.rule == Given::kPresent) return arrivals_[m.index] == models::Arrival::kPresent;
    return !f.ops->isEmpty(rec_, f);
  }

  R rec_{};
  std::vector<PatchMember<R>> members_;
  models::FieldMask mask_ = 0;
  std::array<models::Arrival, models::fieldCount<R>()> arrivals_{};
};

}  // namespace database
