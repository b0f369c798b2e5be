// The Elasticsearch client: one per process, shared by the export sinks.
// Creating it contacts the cluster and reads its version; clusters before
// Elasticsearch 7 get requests with mapping types in their paths, later
// ones (and OpenSearch) the typeless forms of the same requests. Requests
// are sent in the background by a bounded number of workers, each with a
// keep-alive connection of its own, so that a slow or failing cluster never
// holds up the pollers that hand documents over; what cannot wait in the
// bounded queue is dropped and logged. Each answer is read within the
// time-out and a size bound (1 MiB; 16 MiB for bulk answers), past which
// the request fails with "answer larger than ...". Plain HTTP or HTTPS
// with the server's certificate verified; "user:password@" in the URL
// becomes basic authentication and never appears in a log line or an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace tavro::elastic {

struct ClientOptions {
    std::string url;
    // A PEM file whose certificates are trusted instead of the system's
    // (the system's store also honours SSL_CERT_FILE and SSL_CERT_DIR).
    std::string caFile;
    // Requests in flight at once, one connection each.
    size_t workers = 16;
    // Requests waiting for a worker, and their bytes; more are dropped.
    size_t maxQueued = 20000;
    size_t maxQueuedBytes = size_t(64) << 20;
    // The limit of one request, from dialling to the last byte of the answer.
    std::chrono::milliseconds timeout{30000};
};

class Client {
public:
    // Contacts the cluster (GET /, on a context of its own, within the
    // time-out) and reads its version. Requests later go out on `ex`.
    static Result<std::shared_ptr<Client>> connect(ClientOptions opts, boost::asio::any_io_executor ex);
    virtual ~Client() = default;

    // The cluster's version number ("6.8.23") and product ("Elasticsearch",
    // "OpenSearch").
    virtual const std::string& version() const = 0;
    virtual const std::string& product() const = 0;
    // Whether requests name a mapping type (clusters before Elasticsearch 7).
    virtual bool typed() const = 0;
    // The URL without credentials.
    virtual const std::string& displayURL() const = 0;

    // Indexes one document with an ID chosen by the cluster. A failure is
    // logged as "ElasticSearch: <error>", a result other than "created" as
    // "ElasticSearch result: <result>".
    virtual void index(const std::string& index, const std::string& type, std::string document) = 0;
    // Sends a bulk request ("index" actions as newline-delimited JSON). A
    // failure is logged as "Elasticsearch request failed: <error>"; the
    // results of the single actions are not examined.
    virtual void bulk(const std::string& index, const std::string& type, std::string ndjson) = 0;

    // Requests queued or in flight.
    virtual size_t pending() const = 0;
};

}  // namespace tavro::elastic
