// What answers an admitted GET or HEAD: the address is admitted (or 400),
// the dynamic names act, and the address is mapped below the web root to a
// generated page, a stored file (with "If-Modified-Since"), a folder listing,
// a redirection to a folder's default document, or 404. Names below the web
// root resolve without regard to case; a symbolic link counts as absent, and
// nothing outside the web root is ever read or listed. Stored files are
// opened for reading with one try, so the loop never waits for a writer.
//
// PascalCase members are the request handling's shared vocabulary.
#pragma once

#include "platform/result.h"
#include "platform/shared_file.h"
#include "web/address_admission.h"
#include "web/dynamic_names.h"
#include "web/request_seams.h"

#include <functional>
#include <optional>
#include <string>

namespace kov::web {

class HttpServiceModule;

using StoredFileOpener = std::function<platform::Result<platform::SharedFile>(const std::string& path)>;

// "http://host:port/below_root", the port left out when it is 80.
std::string redirect_location(std::string_view host, int port, std::string_view below_root);

// Reading, others may read too, one try.
platform::Result<platform::SharedFile> open_stored_file(const std::string& path);

class AddressAnswerer final : public RequestAnswerer {
public:
    explicit AddressAnswerer(HttpServiceModule& module);

    void Answer(CRequestSocket&) override;
    bool RefusesAddress(CRequestSocket&) override;

    DynamicNames& dynamic_names() { return m_names; }
    void set_file_opener(StoredFileOpener opener) { m_open = std::move(opener); }

private:
    // Admits the address and runs the dynamic names; nothing when refused.
    std::optional<AdmittedAddress> CheckAddress(CRequestSocket&);
    // True when it wrote a status (400, 404, 302).
    bool MapAddress(CRequestSocket&, std::optional<AdmittedAddress>&);
    void BuildResponseHead(CRequestSocket&, const AdmittedAddress&);
    std::string WriteFolderListing(CRequestSocket&, const AdmittedAddress&);
    void write_content_type(CRequestSocket&, std::string_view extension);

    HttpServiceModule& m_module;
    DynamicNames m_names;
    StoredFileOpener m_open { open_stored_file };
};

} // namespace kov::web
