/*
 * Converts the configuration form between JSON and ConfigPayload: one table of fields drives the
 * reading, and a separate writer lists the output fields by hand, so a new field has to be added
 * in both places.
 */
#include "commands/config_payload.h"

#include <array>

#include "json_read.h"

namespace larkspan_gui {

namespace core = larkspan_core;
using core::field;
using core::Missing;

namespace {

// The array size must be kept equal to the number of entries. load_error and notice are absent
// because they go only from the back end to the page.
constexpr std::array<core::FieldSpec<ConfigPayload>, 9> kFields{{
    field<&ConfigPayload::broker_type, core::read_string>("broker_type"),
    field<&ConfigPayload::base_url, core::read_string>("base_url", Missing::Fails),
    field<&ConfigPayload::username, core::read_string>("username", Missing::Fails),
    field<&ConfigPayload::password, core::read_string>("password", Missing::Fails),
    field<&ConfigPayload::gateway_address, core::read_string>("gateway_address"),
    field<&ConfigPayload::client_id, core::read_optional<core::read_int32>>("client_id"),
    field<&ConfigPayload::account_id, core::read_string>("account_id", Missing::Fails),
    field<&ConfigPayload::allow_live, core::read_bool>("allow_live", Missing::Fails),
    field<&ConfigPayload::theme, core::read_optional<core::read_string>>("theme"),
}};

}  // namespace

core::Result<ConfigPayload> read_config_payload(const core::JsonIn& in) {
  return core::read_record<ConfigPayload>(in, "ConfigPayload", kFields);
}

// The password is written as it stands, so whoever answers the page must leave it empty first.
void write_json(std::string& out, const ConfigPayload& p) {
  core::JsonObjectWriter w(out);
  w.field("broker_type", p.broker_type)
      .field("base_url", p.base_url)
      .field("username", p.username)
      .field("password", p.password)
      .field("gateway_address", p.gateway_address)
      .field("client_id", p.client_id)
      .field("account_id", p.account_id)
      .field("allow_live", p.allow_live)
      .field("theme", p.theme)
      .field("load_error", p.load_error);
  // Left out altogether when unset, unlike load_error, whose key is written each time.
  if (p.notice) w.field("notice", *p.notice);
  w.close();
}

}  // namespace larkspan_gui
