// The invoice routes: list, read one, create, and the seven actions of one invoice.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace invoice_routes {

enum class InvoiceAction { void_invoice, reopen, add_attachments, remove_attachments, replace, replace_tax_code,
                           credit_note };

constexpr ActionSuffix kInvoiceActionSuffixes[] = {
    {":void", static_cast<int>(InvoiceAction::void_invoice), Scope::post},
    {":reopen", static_cast<int>(InvoiceAction::reopen), Scope::post},
    {":add-attachments", static_cast<int>(InvoiceAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(InvoiceAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(InvoiceAction::replace), Scope::post},
    {":replace-tax-code", static_cast<int>(InvoiceAction::replace_tax_code), Scope::post},
    {":credit-note", static_cast<int>(InvoiceAction::credit_note), Scope::post},
};

constexpr ActionRoute kInvoiceActionRoute{
    "invoice", "invoice_target",
    ":add-attachments, :remove-attachments, :void, :reopen, :replace, :replace-tax-code, or :credit-note",
    kInvoiceActionSuffixes};

constexpr DocumentAttachmentKind kInvoiceAttachments{"invoice", "invoice", &get_invoice};

const ResourceListSpec kInvoiceListSpec{
    "created_at",
    "created_at",
    {"created_at", "updated_at", "issue_date", "due_date", "invoice_number", "customer_name", "status",
     "amount_total", "amount_due"},
    false};

// The members the row itself answers; every other member comes from the enrichments.
bool is_row_member(std::string_view name) {
    static constexpr std::string_view kRowMembers[] = {
        "id",       "book_id",      "customer_id", "journal_entry_id", "customer_code", "customer_name",
        "invoice_number", "issue_date", "due_date", "currency", "amount_total", "amount_due",
        "status",   "description",  "created_at",  "updated_at"};
    for (std::string_view member : kRowMembers)
        if (member == name) return true;
    return false;
}

// The book's invoice rows; an invoice is enriched only when the list looks at an
// enriched member (ar_account_id, tax fields, attachments, lines) or the whole item, so
// a plain page enriches the page's invoices alone.
class InvoiceListSource final : public ResourceListSource {
public:
    InvoiceListSource(db::Connection& conn, std::string_view book_id) : conn_(conn), book_id_(book_id) {
        static const std::string sql = "SELECT " + std::string(kInvoiceColumns) +
                                       " FROM invoices i JOIN customers c ON c.id = i.customer_id"
                                       " WHERE i.book_id = ?1";
        try {
            db::Statement select = conn_.prepare(sql);
            select.bind(1, book_id);
            while (select.step()) rows_.push_back(invoice_to_json(select));
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
        enriched_.resize(rows_.size());
    }

    size_t size() const override { return rows_.size(); }

    const json* field(size_t index, std::string_view name) const override {
        const json& item = is_row_member(name) ? rows_[index] : enriched(index);
        const auto it = item.find(name);
        return it == item.end() ? nullptr : &*it;
    }

    std::string search_blob(size_t index) const override { return value_search_blob(enriched(index)); }

    json item(size_t index) const override { return enriched(index); }

private:
    const json& enriched(size_t index) const {
        if (!enriched_[index]) {
            std::vector<json> one{rows_[index]};
            enrich_invoices(conn_, book_id_, one);
            enriched_[index] = std::move(one.front());
        }
        return *enriched_[index];
    }

    db::Connection& conn_;
    std::string book_id_;
    std::vector<json> rows_;
    mutable std::vector<std::optional<json>> enriched_;
};

}  // namespace invoice_routes

// GET /v1/books/{book_id}/invoices
HttpResponse list_invoices(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const invoice_routes::InvoiceListSource source(*conn, book_id);
    return json_body_response(200, maybe_paginated_resource_list_response(source, query,
                                                                          invoice_routes::kInvoiceListSpec));
}

// GET /v1/books/{book_id}/invoices/{invoice_target}
HttpResponse get_invoice_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("invoice_target");
    refuse_get_action_suffix(target, "invoice", "invoice_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_invoice(*conn, book_id, target));
}

// POST /v1/books/{book_id}/invoices
HttpResponse create_invoice(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/invoices", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     return Created(create_invoice_in_tx(tx, book_id, tx.headers(),
                                                                         request_payload(req),
                                                                         [&tx] { tx.ensure_caller(); }));
                                 });
}

// POST /v1/books/{book_id}/invoices/{invoice_id}:{action}
HttpResponse mutate_invoice(Request& req) {
    using invoice_routes::InvoiceAction;
    const std::string book_id = req.param("book_id");
    const PostedDocumentKind& kind = invoice_document_kind();
    return dispatch_action_route(
        req, invoice_routes::kInvoiceActionRoute, "/v1/books/" + book_id + "/invoices",
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            switch (static_cast<InvoiceAction>(action)) {
                case InvoiceAction::void_invoice:
                    return void_posted_document(tx, kind, book_id, id, payload);
                case InvoiceAction::reopen:
                    return reopen_posted_document(tx, kind, book_id, id, payload);
                case InvoiceAction::add_attachments:
                    return document_attachment_action(tx, invoice_routes::kInvoiceAttachments, AttachmentChange::add,
                                                      book_id, id, payload, {});
                case InvoiceAction::remove_attachments:
                    return document_attachment_action(tx, invoice_routes::kInvoiceAttachments,
                                                      AttachmentChange::remove, book_id, id, payload,
                                                      request_evidence_places(req).evidence_dir);
                case InvoiceAction::replace:
                    return replace_posted_document(tx, kind, book_id, id, payload);
                case InvoiceAction::replace_tax_code:
                    return replace_posted_document_tax_code(tx, kind, book_id, id, payload);
                case InvoiceAction::credit_note:
                    break;
            }
            return credit_posted_document(tx, kind, book_id, id, payload);
        });
}

}  // namespace corvane
