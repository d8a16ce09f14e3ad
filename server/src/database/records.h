// Typed handles of the record collections, and filters keyed through the field
// tables.
//
//   const Records<models::Team> teams;                   // the "teams" collection
//   Result<models::Team> t = teams.findById(dl, id);     // kNotFound when missing
//   teams.setStamped(dl, byId(id), Fields<models::Team>().add(&models::Team::Name, n));
//   members.find(dl, where(&models::TeamMember::UserID, me));
//
// Documents are coded by the record's field table. A stored document that does not
// decode counts as a failed read (kFailed); a find stops at it and keeps what it
// read before.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database/bson.h"
#include "database/database.h"
#include "models/codec.h"
#include "models/types.h"

namespace database {

// {"_id": id}
inline Document byId(const models::ObjectId& id) {
  return Document().add("_id", id);
}

// A document keyed by the store keys of R's members: a filter, or the fields of a
// "$set".
template <class R>
class Fields {
 public:
  template <class M, class V>
  Fields& add(M R::*member, const V& value) {
    doc_.add(models::storeKey(member), value);
    return *this;
  }
  const Document& doc() const { return doc_; }
  operator const Document&() const { return doc_; }  // NOLINT: a filter where one is expected

 private:
  Document doc_;
};

// A filter on one member; more with add().
template <class R, class M, class V>
Fields<R> where(M R::*member, const V& value) {
  Fields<R> f;
  f.add(member, value);
  return f;
}

template <class R>
class Records {
 public:
  Records() : coll_(GetCollection(R::kCollection)) {}
  const Collection& collection() const { return coll_; }

  Result<R> findById(const Deadline& dl, const models::ObjectId& id) const {
    return findOne(dl, byId(id));
  }

  Result<R> findOne(const Deadline& dl, const Document& filter,
                    const FindOptions& opts = {}) const {
    Result<Document> r = coll_.findOne(dl, filter, opts);
    Result<R> out{std::move(r.status), {}};
    if (out.ok() && !models::fromBson(r.value.get(), out.value)) {
      out.status = Status::failure(kUndecodable);
      out.value = R{};
    }
    return out;
  }

  Result<std::vector<R>> find(const Deadline& dl, const Document& filter,
                              const FindOptions& opts = {}) const {
    Result<std::vector<Document>> r = coll_.find(dl, filter, opts);
    Result<std::vector<R>> out{std::move(r.status), {}};
    out.value.reserve(r.value.size());
    for (const Document& d : r.value) {
      R rec{};
      if (!models::fromBson(d.get(), rec)) {
        if (out.ok()) out.status = Status::failure(kUndecodable);
        break;
      }
      out.value.push_back(std::move(rec));
    }
    return out;
  }

  Status insert(const Deadline& dl, const R& rec) const {
    return coll_.insertOne(dl, Document(models::toBson(rec)));
  }

  // {"$set": fields} on the first matching record.
  Result<Updated> set(const Deadline& dl, const Document& filter, const Document& fields) const {
    return coll_.updateOne(dl, filter, Document().add("$set", fields));
  }
  // The same with the record's updated_at set to now.
  Result<Updated> setStamped(const Deadline& dl, const Document& filter, Document fields) const {
    fields.add(models::storeKey(&R::UpdatedAt), models::Time::now());
    return set(dl, filter, fields);
  }
  // A stamped set of the record with that id, then the record as stored afterwards.
  // Both outcomes are kept: the read-back is made whatever the set gave; a set that
  // matched nothing reads back kNotFound. (The routes use handlers/kit.h, which
  // reads back only after a set that matched.)
  struct Reloaded {
    Result<Updated> set;
    Result<R> record;
  };
  Reloaded setAndReload(const Deadline& dl, const models::ObjectId& id, Document fields) const {
    Reloaded out;
    out.set = setStamped(dl, byId(id), std::move(fields));
    out.record = findById(dl, id);
    return out;
  }

  Result<Updated> updateMany(const Deadline& dl, const Document& filter,
                             const Document& update) const {
    return coll_.updateMany(dl, filter, update);
  }
  Result<int64_t> count(const Deadline& dl, const Document& filter) const {
    return coll_.countDocuments(dl, filter);
  }
  // The number of matching records per value of an ObjectId member, in one store
  // call; values that no record has are absent. A failure gives what was read
  // before it (each value's count is whole).
  Result<std::map<models::ObjectId, int64_t>> countBy(const Deadline& dl, const Document& filter,
                                                      models::ObjectId R::*member) const {
    const std::string key = models::storeKey(member);
    Array pipeline;
    pipeline.push(Document().add("$match", filter));
    pipeline.push(Document().add(
        "$group", Document().add("_id", "$" + key).add("n", Document().add("$sum", 1))));
    Result<std::vector<Document>> r = coll_.aggregate(dl, pipeline);
    Result<std::map<models::ObjectId, int64_t>> out{std::move(r.status), {}};
    for (const Document& d : r.value) {
      bson_iter_t id, n;
      if (!bson_iter_init_find(&id, d.get(), "_id") || !BSON_ITER_HOLDS_OID(&id) ||
          !bson_iter_init_find(&n, d.get(), "n") || !BSON_ITER_HOLDS_NUMBER(&n)) {
        if (out.ok()) out.status = Status::failure(kUndecodable);
        break;
      }
      models::ObjectId oid;
      std::memcpy(oid.bytes.data(), bson_iter_oid(&id)->bytes, oid.bytes.size());
      out.value[oid] = bson_iter_as_int64(&n);
    }
    return out;
  }

  Result<int64_t> deleteOne(const Deadline& dl, const Document& filter) const {
    return coll_.deleteOne(dl, filter);
  }
  Result<int64_t> deleteMany(const Deadline& dl, const Document& filter) const {
    return coll_.deleteMany(dl, filter);
  }

 private:
  Collection coll_;
};

}  // namespace database
