/*
 * Builds the chain of processors that each client's events run through before they are published.
 * MakeDefaultSupport returns a factory that reads the root configuration and hands the checked
 * settings to newBuilder, which keeps what all clients share. The builder's Create then combines
 * these shared parts with one client's settings into a group, whose order of steps decides which
 * fields and tags a later step can see. Shared maps are cloned before they are merged, so that one
 * client's settings do not reach another's chain.
 */
#include "keelson/publisher/processing/processing.h"

#include <utility>

#include "base/format.h"
#include "keelson/asset/asset.h"
#include "keelson/common/frozen.h"
#include "keelson/common/generic_event.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/timeseries/timeseries.h"

namespace keelson::publisher::processing {

using processors::ProcessorPtr;
using processors::RunResult;

namespace {

// Brings event fields into generic form for the steps that follow. Events with empty fields are
// dropped, as are those whose fields cannot be converted; only the second case is logged.
ProcessorPtr generalizeProcessor(logp::Logger log) {
  return std::make_shared<processorFn>("generalizeEvent", [log = std::move(log)](drift::Event* event) {
    if (event->fields.Empty()) return RunResult::Drop();
    // A map that would come back as an equal copy is kept: the events of
    // the inputs hold plain values in maps of their own.
    if (common::IsGeneric(event->fields)) return RunResult::Ok(event);
    common::MapStr fields = common::ConvertToGenericEvent(event->fields);
    if (fields.IsNull()) {
      log.Error("fail to convert to generic event");
      return RunResult::Drop();
    }
    event->fields = std::move(fields);
    return RunResult::Ok(event);
  });
}

// The client's metadata, frozen: every event shares it until it writes.
ProcessorPtr clientEventMeta(const common::MapStr& meta) {
  return std::make_shared<processorFn>("@metadata", [shared = common::FrozenCopies(meta)](drift::Event* event) {
    // An event without metadata takes the frozen map as it is, which saves a copy per event.
    // Otherwise the client's entries are applied on top of the event's own, through MutableMeta,
    // because the event's map may be shared too.
    if (event->meta.IsNull()) {
      event->meta = shared.Get();
      event->meta_shared = false;
    } else {
      event->MutableMeta().DeepUpdate(shared.Get());
    }
    return RunResult::Ok(event);
  });
}

// A published dynamic map is frozen, so events share it as they do the
// fields of add_fields.
ProcessorPtr dynamicFieldsProcessor(common::MapStrPointer dynamic) {
  return std::make_shared<processorFn>("dynamicFields", [dynamic = std::move(dynamic)](drift::Event* event) {
    // Read anew for each event, so a map published after the client connected applies to the
    // events that follow.
    common::MapStr current = dynamic.Get();
    if (current.Empty()) return RunResult::Ok(event);
    // Fields can be null here when the chain was built without the normalizing step, which drops
    // empty events.
    if (event->fields.IsNull()) event->fields = common::MapStr();
    event->fields.DeepUpdate(current);
    return RunResult::Ok(event);
  });
}

ProcessorPtr dropDisabledProcessor() {
  return std::make_shared<processorFn>("dropDisabled", [](drift::Event*) { return RunResult::Drop(); });
}

}  // namespace

// Passes the event through the processors in order, each getting the event the one before
// returned. A null event ends the run, and that result goes back with whatever error it carries.
// An error that comes with an event is only logged at debug level: the run goes on, and the final
// result is Ok.
RunResult group::Run(drift::Event* event) {
  for (const ProcessorPtr& p : list_) {
    RunResult r = p->Run(event);
    if (r.event == nullptr) return r;
    if (r.error) {
      if (log_.IsDebug()) log_.Debugf("Fail to apply processor %s: %s", String(), *r.error);
    }
    event = r.event;
  }
  return RunResult::Ok(event);
}

// With title "global" and processors a and b this gives "global{a, b}"; without a title it gives
// "a, b".
std::string group::String() const {
  std::string joined;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += list_[i]->String();
  }
  if (title_.empty()) return joined;
  return title_ + "{" + joined + "}";
}

base::Result<std::shared_ptr<builder>> newBuilder(const drift::Info& info, const logp::Logger& log,
                                                  std::shared_ptr<processors::Processors> global,
                                                  const common::EventMetadata& meta,
                                                  std::vector<std::shared_ptr<modifier>> modifiers,
                                                  bool skipNormalize, bool timeSeries) {
  std::shared_ptr<builder> b(new builder());
  b->info_ = info;
  b->log_ = log;
  b->skipNormalize_ = skipNormalize;
  b->modifiers_ = std::move(modifiers);
  b->timeSeries_ = timeSeries;

  // The pointer stays null when there are no global processors, and Create then leaves the step
  // out.
  if (global && !global->All().empty()) {
    b->processors_ = std::make_shared<group>(log, "global");
    for (const ProcessorPtr& p : global->All()) b->processors_->add(p);
  }

  common::MapStr builtin;
  for (const auto& m : b->modifiers_) {
    common::MapStr fields = m->BuiltinFields(info);
    // Modifiers are applied in list order, each on top of those before. The clone keeps the merged
    // map from sharing nested maps with the modifier.
    if (!fields.Empty()) builtin.DeepUpdate(fields.Clone());
  }
  if (!builtin.Empty()) b->builtinMeta_ = builtin;

  if (!meta.fields.Empty()) {
    b->fields_ = common::MapStr();
    if (auto st = common::MergeFields(b->fields_, meta.fields.Clone(), meta.fields_under_root); !st) {
      return base::Unexpected(st.error());
    }
  }

  if (timeSeries) {
    auto text = asset::GetFields(info.FieldsApplication());
    if (!text) return base::Unexpected(text.error());
    // An application without a fields asset is not an error: the empty text is loaded in its
    // place.
    auto fields = mapping::LoadFields(text->value_or(""));
    if (!fields) return base::Unexpected(fields.error());
    b->timeseriesFields_ = std::move(*fields);
  }

  if (!meta.tags.empty()) b->tags_ = meta.tags;
  return b;
}

// Each call builds a new chain and leaves the builder's own maps and tags unchanged, so clients
// can be created one after another from the same builder. With drop set, a last step discards
// every event that got through the others.
base::Result<ProcessorPtr> builder::Create(const factory::ProcessingConfig& cfg, bool drop) {
  std::shared_ptr<group> clientProcessors;
  if (cfg.Processor) {
    auto list = cfg.Processor->All();
    if (!list.empty()) {
      clientProcessors = std::make_shared<group>(log_, "client");
      for (auto& p : list) clientProcessors->add(std::move(p));
    }
  }
  // Stays null until a modifier supplies fields, so a client without any keeps using the builder's
  // shared map below.
  common::MapStr clientFields(nullptr);
  for (const auto& m : modifiers_) {
    common::MapStr f = m->ClientFields(info_, cfg);
    if (f.Empty()) continue;
    if (clientFields.IsNull()) clientFields = common::MapStr();
    clientFields.DeepUpdate(f.Clone());
  }
  common::MapStr builtin = builtinMeta_;
  if (!clientFields.Empty()) {
    // Cloned before the merge; otherwise this client's fields would stay in builtinMeta_ and show
    // up in the chains of later clients.
    builtin = builtinMeta_.IsNull() ? common::MapStr() : builtinMeta_.Clone();
    builtin.DeepUpdate(clientFields);
  }

  auto chain = std::make_shared<group>(log_, "processPipeline");
  if (!skipNormalize_) chain->add(generalizeProcessor(log_));
  if (!cfg.Meta.Empty()) chain->add(clientEventMeta(cfg.Meta));

  // A copy, with the builder's tags first and the client's after them.
  std::vector<std::string> tags = tags_;
  tags.insert(tags.end(), cfg.EventMetadata.tags.begin(), cfg.EventMetadata.tags.end());
  if (!tags.empty()) chain->add(processors::actions::NewAddTags("tags", std::move(tags)));

  // Three sources are merged in this order: the client's Fields, the builder's fields, then the
  // fields of the client's EventMetadata. A later source is applied on top of the earlier ones.
  common::MapStr fields = cfg.Fields.IsNull() ? common::MapStr() : cfg.Fields.Clone();
  if (!fields_.IsNull()) fields.DeepUpdate(fields_.Clone());
  if (!cfg.EventMetadata.fields.Empty()) {
    // Settings were checked when the builder and the client's
    // configuration were made; a map holding a non-map "fields" entry
    // keeps its entry.
    (void)common::MergeFields(fields, cfg.EventMetadata.fields.Clone(), cfg.EventMetadata.fields_under_root);
  }
  if (!fields.Empty()) chain->add(processors::actions::NewAddFields(std::move(fields)));

  // Decided once, while the chain is built: if the map is null now, this chain gets no dynamic
  // step.
  if (!cfg.DynamicFields.Get().IsNull()) chain->add(dynamicFieldsProcessor(cfg.DynamicFields));
  // The client's own processors run before the builtin fields are added and so do not see them;
  // the global processors come after and do.
  if (clientProcessors) chain->add(clientProcessors);
  if (!builtin.Empty()) chain->add(processors::actions::NewAddFields(builtin));
  if (processors_) chain->add(processors_);
  if (timeSeries_) chain->add(processors::timeseries::NewTimeSeriesProcessor(timeseriesFields_));
  // Must stay last, so that the other steps still run on events that are going to be dropped.
  if (drop) chain->add(dropDisabledProcessor());
  return ProcessorPtr(chain);
}

namespace {

// Adapts a processor list to the factory interface and shares ownership of it, so the list lives
// as long as a client configuration refers to it.
class processorList final : public factory::ProcessorList {
 public:
  explicit processorList(std::shared_ptr<processors::Processors> list) : list_(std::move(list)) {}
  std::vector<ProcessorPtr> All() const override { return processors::All(list_.get()); }

 private:
  std::shared_ptr<processors::Processors> list_;
};

}  // namespace

std::shared_ptr<factory::ProcessorList> NewProcessorList(std::shared_ptr<processors::Processors> list) {
  return std::make_shared<processorList>(std::move(list));
}

SupportFactory MakeDefaultSupport(bool normalize, std::vector<std::shared_ptr<modifier>> modifiers) {
  return [normalize, modifiers = std::move(modifiers)](const drift::Info& info, const logp::Logger& log,
                                                       const common::Config& root)
             -> base::Result<std::shared_ptr<Supporter>> {
    rootConfig cfg;
    // Without a root configuration, the defaults of rootConfig apply.
    if (root) {
      if (auto st = root.Unpack(&cfg); !st) return base::Unexpected(st.error());
    }
    processors::PluginConfig sections(cfg.Processors.begin(), cfg.Processors.end());
    auto global = processors::New(sections);
    if (!global) return base::Unexpected(base::Errorf("error initializing processors: %v", global.error()));

    common::EventMetadata meta;
    if (!cfg.GlobalFields.IsNull()) {
      auto fields = common::FieldsSetting(cfg.GlobalFields, "fields");
      if (!fields) return base::Unexpected(fields.error());
      // Checked here, at start-up, because Create ignores the result of its merge. Only fields
      // placed at the root need this check.
      if (cfg.FieldsUnderRoot) {
        if (auto st = common::CheckRootFieldsSetting(*fields, "fields"); !st) return base::Unexpected(st.error());
      }
      meta.fields = *fields;
    } else {
      // A null map counts as empty in newBuilder, which then sets no shared fields.
      meta.fields = common::MapStr(nullptr);
    }
    meta.fields_under_root = cfg.FieldsUnderRoot;
    meta.tags = cfg.Tags;
    // The builder takes the opposite flag: normalize set to true means skipNormalize is false. The
    // captured modifiers are passed as a copy of the list, so builders from one factory share the
    // same modifier objects.
    auto b = newBuilder(info, log, *global, meta, modifiers, !normalize, cfg.TimeSeries);
    if (!b) return base::Unexpected(b.error());
    return std::shared_ptr<Supporter>(*b);
  };
}

}  // namespace keelson::publisher::processing
