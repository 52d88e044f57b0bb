/* SPDX-License-Identifier: GPL-2.0-or-later */
// The module registry's test bed: the simulated metadata server on the private bus,
// started from a description file, with the library's producer client connected to it.
#pragma once

#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "wsanalytics.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace wsa::test {

inline constexpr const char *kMetadataName = "com.vorn.MetadataServer1";

// One ChannelsEnabled entry.
struct Entry {
    gint32 channel;
    bool enabled;
    std::string token;
    bool operator==(const Entry &o) const {
        return channel == o.channel && enabled == o.enabled && token == o.token;
    }
};
inline void PrintTo(const Entry &e, std::ostream *os) {
    *os << "(" << e.channel << ", " << (e.enabled ? "true" : "false") << ", '" << e.token << "')";
}

// One SetChannelsEnabled call as the server received it.
struct Call {
    std::string producer;
    std::vector<Entry> entries;
    bool operator==(const Call &o) const { return producer == o.producer && entries == o.entries; }
};
inline void PrintTo(const Call &c, std::ostream *os) {
    *os << c.producer << " [";
    for (const auto &e : c.entries)
        PrintTo(e, os);
    *os << "]";
}

// (type, token) of a module record.
using Record = std::pair<std::string, std::string>;

class MetadataTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server_ = &spawn(
            {sim_program("wsa-sim-metadata"), "--description", test_data("modules/producers.ini")},
            kMetadataName);
        ASSERT_EQ(module_dbus_client_init(), 1) << LogCapture::dump();
        ASSERT_NE(module_manager, nullptr);
        LogCapture::clear();
    }

    void TearDown() override {
        module_dbus_client_teardown();
        BusTest::TearDown();
    }

    // A call on the server's control interface that must succeed.
    void control(const char *method, GVariant *args) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), kMetadataName, "/com/vorn/SimMetadata1",
                                    "com.vorn.SimMetadata1.Control", method, args, error.out()));
        ASSERT_TRUE(reply) << method << ": " << error.message();
    }

    // Adds a producer with exactly these properties ("a{sv}" text) and waits until the
    // client has it.
    void add_producer(const char *element, const char *properties) {
        control("AddProducer",
                g_variant_new("(s@a{sv})", element, g_variant_new_parsed(properties)));
        wait_for_object(element);
    }

    void wait_for_object(const char *element, bool present = true) {
        g::Ptr<char> path(g_strdup_printf("/com/vorn/MetadataServer1/Producers/%s", element));
        ASSERT_TRUE(spin_until([&] {
            g::Ptr<GDBusObject> object(
                g_dbus_object_manager_get_object(module_manager, path.get()));
            return (object != nullptr) == present;
        })) << path.get();
    }

    // Every SetChannelsEnabled call the server received since the last look.
    std::vector<Call> take_calls() {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), kMetadataName, "/com/vorn/SimMetadata1",
                                    "com.vorn.SimMetadata1.Control", "TakeCalls", nullptr,
                                    error.out()));
        std::vector<Call> calls;
        if (!reply) {
            ADD_FAILURE() << "TakeCalls: " << error.message();
            return calls;
        }
        GVariantIter *iter = nullptr;
        g_variant_get(reply.get(), "(a(sa(ibs)))", &iter);
        g::Ptr<GVariantIter> outer(iter);
        const char *producer = nullptr;
        GVariantIter *inner = nullptr;
        while (g_variant_iter_next(outer.get(), "(&sa(ibs))", &producer, &inner)) {
            Call c{producer, {}};
            gint32 channel;
            gboolean enabled;
            const char *token;
            while (g_variant_iter_next(inner, "(ib&s)", &channel, &enabled, &token))
                c.entries.push_back({channel, enabled != FALSE, token});
            g_variant_iter_free(inner);
            calls.push_back(std::move(c));
        }
        return calls;
    }

    // The records of a list in the list's order; releases the list.
    static std::vector<Record> records(GList *list) {
        std::vector<Record> out;
        for (GList *l = list; l; l = l->next) {
            auto *config = static_cast<ModuleConfig *>(l->data);
            EXPECT_STREQ(config->extra, "");
            out.emplace_back(g::str_or_empty(config->name), g::str_or_empty(config->token));
            module_config_free(config);
        }
        g_list_free(list);
        return out;
    }

    static std::vector<Record> sorted(std::vector<Record> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    Process *server_ = nullptr;
};

} // namespace wsa::test
