// The tax routes: the summary, the posting preview, the runs and the returns.
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/financial_reports/report_query.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/tax_postings/tax_posting_runs.h"
#include "routes/native_v1/tax_postings/tax_returns.h"
#include "routes/native_v1/tax_postings/tax_summary.h"
#include "state/app_state.h"

namespace corvane {

namespace {

const ResourceListSpec kTaxPostingListSpec{
    "created_at", "posting_date", {"posting_date", "as_of", "status", "created_at"}, true};

const ResourceListSpec kTaxReturnListSpec{
    "created_at", "period_end", {"period_end", "status", "filing_date", "created_at"}, true};

// The colon belongs to the suffix: mutate_tax_return matches this text at the end of the path
// segment and cuts off exactly its length to get the id.
constexpr std::string_view kFileSuffix = ":file";

}  // namespace

// GET /v1/books/{book_id}/tax-summary
HttpResponse get_tax_summary(Request& req) {
    const std::string& book_id = req.param("book_id");
    const ReportQuery query = read_report_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The report query leaves as_of optional, but the summary is cumulative up to a date and has
    // no default for it. The test comes after the scope and book checks, so a caller who fails one
    // of those gets that error first.
    if (!query.as_of) throw validation_failed("as_of is required", "as_of");
    // build_tax_summary relies on this check and does not repeat it; the date goes on into SQL
    // comparisons with posting_date.
    const std::string as_of = checked_date(*query.as_of, "as_of");
    return json_body_response(200, build_tax_summary(*conn, book_id, as_of));
}

// POST /v1/books/{book_id}/tax-postings:preview
HttpResponse preview_tax_postings(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // Asks for the post scope, as creating a run does, although the preview goes through no
    // idempotent write frame and answers 200 on a plain pooled connection.
    ensure_scope(*conn, req.headers, Scope::post);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, preview_tax_posting_run(*conn, book_id, request_payload(req)));
}

// POST /v1/books/{book_id}/tax-postings
HttpResponse create_tax_postings(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation name carries the book id, so the same call on two books goes by two names. The
    // lambda holds book_id and req by reference, so it must run before this handler returns.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/tax-postings", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // Checked through the transaction that also creates the run,
                                     // so the check and the write see the same state of the book.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(
                                         create_tax_posting_run(tx, book_id, request_payload(req), tx.headers()));
                                 });
}

// GET /v1/books/{book_id}/tax-postings
HttpResponse list_tax_postings(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The loader is not given the page query: it reads the runs for the book, and the page is cut
    // from that list afterwards. A small page therefore does not make the read smaller.
    return json_body_response(
        200, maybe_paginated_resource_list_response(load_tax_posting_runs(*conn, book_id), query, kTaxPostingListSpec));
}

// GET /v1/books/{book_id}/tax-postings/{run_id}
HttpResponse get_tax_posting(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& run_id = req.param("run_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_tax_posting_run(*conn, book_id, run_id));
}

// GET /v1/books/{book_id}/tax-returns
HttpResponse list_tax_returns(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // As with the runs, every return of the book is loaded before the page query is applied.
    return json_body_response(
        200, maybe_paginated_resource_list_response(load_tax_returns(*conn, book_id), query, kTaxReturnListSpec));
}

// POST /v1/books/{book_id}/tax-returns
HttpResponse create_tax_returns(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/tax-returns", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // create_tax_return opens no transaction of its own but works
                                     // inside the caller's, so it gets tx and not a pooled
                                     // connection. That keeps the draft and its audit record in
                                     // one write.
                                     return Created(create_tax_return(tx, book_id, request_payload(req), tx.headers()));
                                 });
}

// GET /v1/books/{book_id}/tax-returns/{tax_return_target}: the whole segment is the id.
HttpResponse get_tax_return_endpoint(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("tax_return_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // No suffix is cut off here: a GET for "r1:file" looks up a return whose id is "r1:file", not
    // the return "r1".
    return json_body_response(200, get_tax_return(*conn, book_id, target));
}

// POST /v1/books/{book_id}/tax-returns/{tax_return_id}:file, the only action.
HttpResponse mutate_tax_return(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("tax_return_target");
    // Decided before the frame: another action takes no lock and needs no key, but a caller
    // without the post scope is refused as on every write route.
    if (!target.ends_with(kFileSuffix)) {
        db::PooledConnection conn = req.app().connection();
        // The scope check comes before the action is refused, so a caller without the post scope
        // gets the scope error. The book is not looked up on this path, so an unknown book with an
        // unsupported action gets the bad request below.
        ensure_scope(*conn, req.headers, Scope::post);
        throw ApiError::bad_request("VALIDATION_FAILED", "unsupported tax return action");
    }
    // For "r1:file", 7 characters less the suffix's 5 leaves "r1". The ends_with test above keeps
    // the subtraction from wrapping below zero. A target of ":file" alone gives an empty id, which
    // goes on to file_tax_return like any other.
    const std::string id = target.substr(0, target.size() - kFileSuffix.size());
    // The name uses the whole target, suffix included, so filing differs by name from drafting and
    // from the filing of another return.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/tax-returns/" + target, Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(file_tax_return(tx, book_id, id, request_payload(req), tx.headers()));
                                 });
}

}  // namespace corvane
