/*
 * Gives one request its connection and transaction when it first needs them, and drops both around
 * a wait outside the database.
 */
#include "endpoints/request_database.h"

namespace vardok {

RequestDatabase::~RequestDatabase() {
    transaction_.reset();
    lease_.reset();
}

PooledConnection& RequestDatabase::Lease() {
    if (!lease_) lease_.emplace(app_.pool, app_.leaseWaitMs);
    return *lease_;
}

void RequestDatabase::Begin(std::initializer_list<Query*> with) { transaction_.emplace(Lease(), with); }

void RequestDatabase::Commit(std::initializer_list<Query*> with) {
    if (!transaction_) return;
    transaction_->Commit(with);
    // Skipped when the COMMIT throws; the destructor then ends the transaction.
    transaction_.reset();
}

void RequestDatabase::SettleDeferredCheck() {
    if (lease_) lease_->SettleDeferredCheck();
}

void RequestDatabase::Leave() {
    // Judged first: it needs the lease still held.
    SettleDeferredCheck();
    transaction_.reset();
    lease_.reset();
}

void RequestDatabase::Return() {
    if (again_) again_(*this);
}

}  // namespace vardok
