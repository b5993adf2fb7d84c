/*
 * Tells which roles a word or phrase plays in a line, such as negating, hedging or joining, from
 * one table each for English, German and Chinese plus words added at run time. read_text cuts a
 * text into words and gives each a language, sentence, clause and part; the lookups then pick the
 * table by that language. The words are views into the text that was read, so it must outlive
 * them. The tables are built once and stay fixed, while the added words sit behind a lock and a
 * counter that moves with each change.
 */
#include "discover/answer/lexicon.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/text.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/word_stems.h"
#include "discover/words/words.h"

namespace corvalune::discover::lexicon {
namespace {

// One row of a table. The word is stored as lookups spell it: in lower case, with the words of a
// phrase joined by "_", as in "no_longer". Roles are bit flags, so a row can combine several with
// "|".
struct Entry {
  std::string_view word;
  Roles roles;
};

// Shorthands for the tables below.
constexpr Roles F = kFunction | kOmissible;
// Framing words are omissible like function words but lack kFunction, so the two groups can still
// be told apart.
constexpr Roles Fr = kFraming | kOmissible;
// Not every denying word uses this: English "no" and "none" carry kNone, and "without" carries
// kRelation, so a test for kNegates alone passes them by.
constexpr Roles Neg = kNegates | kBinds;
// Rows add kQuantity for hedges on an amount ("almost", "roughly") and combine this with Neg for
// words that do both ("hardly").
constexpr Roles Hedge = kHedges | kBinds;
// For limits such as "only" or "at_most". Plain amounts like "more" carry kQuantity without
// kBinds.
constexpr Roles Bound = kQuantity | kBinds;
// Has no kBinds of its own; rows that need it add it, as "neither" and "without" do.
constexpr Roles Rel = kRelation;
// The one group here whose kBinds also reaches a word's other forms, because build copies it to
// the stem together with kReport.
constexpr Roles Rep = kReport | kBinds;
// Often paired with kEarlier, but not by itself: "used_to" has both, German "bisher" only this.
constexpr Roles Past = kPast | kBinds;
// Units and small words that occur inside a value. Words that also serve as function words combine
// it with F, as "of" and "in" do, so "end of the month" is covered throughout except for "the".
constexpr Roles Glue = kValueGlue;

// English. A verb is listed by its base form; its other forms are read through the stemmer.
constexpr Entry kEnglish[] = {
    // Function words: articles, pronouns that name nobody, prepositions of place, the copula, the future's
    // auxiliary ("will take" is "takes"), fillers.
    {"a", F}, {"an", F}, {"the", F}, {"about", F}, {"across", F}, {"along", F}, {"amid", F}, {"among", F},
    {"amongst", F}, {"around", F}, {"as", F}, {"at", F}, {"be", F | kPassive}, {"been", F | kPassive},
    {"being", F | kPassive}, {"am", F | Glue}, {"is", F | kPassive}, {"are", F | kPassive},
    {"was", F | kPassive | kEarlier}, {"were", F | kPassive | kEarlier}, {"because", F}, {"behind", F},
    {"beside", F}, {"between", F}, {"do", F}, {"does", F}, {"did", F}, {"doing", F}, {"during", F},
    {"even", F}, {"for", F}, {"further", F}, {"he", F}, {"her", F}, {"here", F}, {"hers", F}, {"herself", F},
    {"him", F}, {"himself", F}, {"his", F}, {"how", F}, {"however", F}, {"in", F | Glue}, {"indeed", F},
    {"it", F}, {"its", F}, {"itself", F}, {"near", F}, {"of", F | Glue}, {"off", F}, {"on", F}, {"onto", F},
    {"out", F}, {"own", F}, {"per", F}, {"quite", F}, {"rather", F}, {"so", F | kJoin}, {"such", F},
    {"that", F}, {"their", F}, {"theirs", F}, {"them", F}, {"themselves", F}, {"there", F}, {"therefore", F},
    {"these", F}, {"they", F}, {"this", F | Glue}, {"those", F}, {"though", F}, {"through", F},
    {"throughout", F}, {"thus", F}, {"to", F}, {"too", F}, {"toward", F}, {"towards", F}, {"up", F},
    {"upon", F}, {"very", F}, {"via", F}, {"what", F}, {"whatever", F}, {"when", F}, {"whenever", F},
    {"where", F}, {"wherever", F}, {"whether", F | kQuestion | kBinds}, {"which", F}, {"whichever", F},
    {"who", F}, {"whoever", F}, {"whom", F}, {"whose", F}, {"why", F}, {"will", F}, {"shall", F},
    {"going", F}, {"with", F}, {"and", F | kJoin}, {"but", F | kJoin}, {"while", F | kJoin},
    {"whereas", F | kJoin}, {"although", F}, {"just", F}, {"let", F}, {"oh", F}, {"uh", F}, {"um", F},
    {"yeah", F}, {"yes", F}, {"ok", F}, {"okay", F}, {"ll", F}, {"s", F}, {"d", F}, {"ve", F}, {"re", F},
    {"m", F}, {"t", F}, {"ah", F}, {"hmm", F}, {"she", F}, {"got", F | kPassive}, {"get", F | kPassive},
    {"gets", F | kPassive}, {"actually", F}, {"basically", F}, {"really", F},
    // Framing: the telling and the material, never a fact of theirs.
    {"say", Fr | kSpeech}, {"says", Fr | kSpeech}, {"said", Fr | kSpeech}, {"saying", Fr},
    {"mention", Fr | kSpeech}, {"mentions", Fr | kSpeech}, {"mentioned", Fr | kSpeech}, {"note", Fr | kSpeech},
    {"notes", Fr | kSpeech}, {"noted", Fr | kSpeech}, {"state", Fr | kSpeech}, {"states", Fr | kSpeech},
    {"stated", Fr | kSpeech}, {"told", kSpeech}, {"promised", kSpeech}, {"confirmed", kSpeech}, {"also", Fr}, {"then", Fr | kSequence}, {"now", Fr | kSequence},
    {"current", Fr}, {"currently", Fr}, {"meeting", Fr}, {"meetings", Fr}, {"recording", Fr},
    {"recordings", Fr}, {"transcript", Fr}, {"transcripts", Fr}, {"passage", Fr}, {"passages", Fr},
    {"line", Fr}, {"lines", Fr}, {"according", Fr}, {"according_to", Fr | kSpeech}, {"due", Fr},
    {"deadline", Fr}, {"finally", Fr | kSequence}, {"meanwhile", Fr}, {"together", Fr}, {"correction", Fr},
    // Negation and denial.
    {"not", Neg}, {"never", Neg}, {"nobody", Neg}, {"noone", Neg}, {"no_one", Neg}, {"cannot", Neg | kHedges},
    {"no_longer", Neg | Past | kEarlier}, {"hardly", Neg | kHedges}, {"scarcely", Neg | kHedges}, {"barely", Neg | kHedges},
    {"no", kNone | kBinds}, {"none", kNone | kBinds}, {"nothing", Bound}, {"neither", Rel | kBinds},
    {"nor", Rel | kBinds}, {"without", Rel | kBinds},
    // Conditions and questions.
    {"if", kCondition | kBinds}, {"unless", kCondition | kBinds}, {"?", kQuestion | kBinds},
    // Modals and hedges.
    {"may", Hedge}, {"might", Hedge}, {"could", Hedge}, {"should", Hedge}, {"must", Hedge}, {"can", Hedge},
    {"ought", Hedge}, {"would", Hedge}, {"perhaps", Hedge}, {"maybe", Hedge}, {"possibly", Hedge},
    {"probably", Hedge}, {"likely", Hedge}, {"unlikely", Hedge}, {"hopefully", Hedge}, {"presumably", Hedge},
    {"apparently", Hedge}, {"supposedly", Hedge}, {"allegedly", Hedge}, {"reportedly", Hedge},
    {"seemingly", Hedge}, {"almost", Hedge | kQuantity}, {"nearly", Hedge | kQuantity},
    {"roughly", Hedge | kQuantity}, {"approximately", Hedge | kQuantity}, {"arguably", Hedge},
    {"surely", Hedge}, {"certainly", Hedge},
    // Qualifiers a speaker sets beside a fact, most often after a comma: what they know of it, how far it
    // holds in principle or on paper, to what degree, for how long. A line that leaves one out states more.
    {"as_far_as_i_know", Rep}, {"as_far_as_i_can_tell", Rep}, {"in_principle", Hedge}, {"in_theory", Hedge},
    {"on_paper", Hedge}, {"at_least_on_paper", Hedge | kQuantity}, {"more_or_less", Hedge | kQuantity},
    {"for_the_time_being", Bound}, {"for_now", Bound},
    // Quantities and bounds.
    {"only", Bound}, {"both", Bound}, {"all", kEvery | kBinds}, {"every", kEvery | kBinds},
    {"each", kEvery | kBinds}, {"up_to", Bound}, {"at_most", Bound}, {"at_least", Bound},
    {"more_than", Bound}, {"less_than", Bound}, {"fewer_than", Bound}, {"no_more_than", Bound},
    {"other_than", Bound}, {"apart_from", Bound}, {"except", Bound}, {"except_for", Bound},
    {"besides", Bound}, {"excluding", Bound}, {"aside_from", Bound}, {"exactly", Bound},
    {"one", kQuantity}, {"any", kSome}, {"anybody", kSome}, {"anyone", kSome}, {"anything", kSome},
    {"some", kSome}, {"somebody", kSome}, {"someone", kSome}, {"something", kSome}, {"several", kSome},
    {"few", kSome}, {"many", kSome}, {"most", kSome}, {"fewer", kQuantity}, {"more", kQuantity},
    {"less", kQuantity}, {"least", kQuantity}, {"much", kQuantity}, {"enough", kQuantity},
    {"another", kQuantity}, {"other", kQuantity}, {"others", kQuantity},
    // Relations.
    {"or", Rel}, {"either", Rel}, {"instead", Rel}, {"otherwise", Rel}, {"against", Rel}, {"after", Rel},
    {"afterwards", Rel | kSequence}, {"before", Rel | kEarlier}, {"beforehand", Rel}, {"by", Rel},
    {"until", Rel}, {"since", Rel | kSequence}, {"once", Rel}, {"over", Rel | kQuantity},
    {"under", Rel | kQuantity}, {"than", Rel}, {"same", Rel | kUnchanged}, {"above", Rel | kQuantity},
    {"below", Rel | kQuantity}, {"beneath", Rel}, {"beyond", Rel | kQuantity}, {"inside", Rel},
    {"outside", Rel}, {"into", Rel}, {"from", Rel},
    // A past or habit that no longer holds.
    {"used_to", Past | kEarlier}, {"formerly", Past | kEarlier}, {"former", Past | kEarlier},
    {"originally", Past | kEarlier}, {"initially", Past | kEarlier}, {"previously", Past | kEarlier},
    // Reports and attitudes: a line resting on what they govern carries them.
    {"reject", Rep}, {"refuse", Rep}, {"forget", Rep}, {"forgot", Rep}, {"deny", Rep}, {"want", Rep},
    {"suggest", Rep | kOffer}, {"ask", Rep}, {"propose", Rep | kOffer}, {"hope", Rep}, {"doubt", Rep},
    {"wonder", Rep}, {"fail", Rep}, {"try", Rep}, {"intend", Rep}, {"offer", Rep | kOffer},
    {"volunteer", kOffer}, {"consider", Rep}, {"plan", Rep}, {"planned", kEarlier}, {"decline", Rep},
    {"postpone", Rep}, {"cancel", Rep}, {"hesitate", Rep}, {"reckon", Rep}, {"insist", Rep}, {"worry", Rep},
    {"worried", Rep}, {"fear", Rep}, {"afraid", Rep}, {"think", Rep}, {"thought", Rep}, {"believe", Rep},
    {"guess", Rep}, {"suppose", Rep}, {"assume", Rep}, {"expect", Rep}, {"claim", Rep}, {"argue", Rep},
    {"suspect", Rep}, {"wish", Rep}, {"demand", Rep}, {"urge", Rep}, {"warn", Rep}, {"threaten", Rep},
    {"seem", Rep}, {"feel", Rep}, {"felt", Rep}, {"estimate", Rep}, {"concerned", Rep}, {"rumour", Rep},
    {"rumor", Rep}, {"allege", Rep},
    // What a decision or a change states is its outcome: a line may give the outcome alone.
    {"decide", kOmissible}, {"agree", kOmissible}, {"confirm", kOmissible},
    {"move", kChange}, {"raise", kChange}, {"lower", kChange}, {"increase", kChange}, {"reduce", kChange},
    {"shift", kChange}, {"change", kChange}, {"push", kChange}, {"bump", kChange}, {"set", kChange},
    // Tense and aspect.
    {"have", kMarked}, {"having", kMarked}, {"had", kMarked | kEarlier}, {"has", kMarked}, {"already", kMarked},
    {"yet", kMarked}, {"still", kMarked | kUnchanged}, {"again", kMarked}, {"first", kMarked | kSequence | kEarlier},
    {"later", kMarked | kSequence}, {"earlier", kMarked | kEarlier}, {"soon", kMarked}, {"ever", kMarked},
    // Adverbs English does not spell with "-ly" (those it does are read by their ending): how, when, how
    // often or how far, never part of the thing a pronoun stands for ("we moved the review anyway").
    {"anyway", kAdverb}, {"anyways", kAdverb}, {"anyhow", kAdverb}, {"regardless", kAdverb},
    {"nonetheless", kAdverb}, {"nevertheless", kAdverb}, {"likewise", kAdverb}, {"somehow", kAdverb},
    {"somewhat", kAdverb}, {"sometimes", kAdverb}, {"always", kAdverb}, {"often", kAdverb},
    {"seldom", kAdverb}, {"twice", kAdverb}, {"overnight", kAdverb}, {"today", kAdverb},
    {"tonight", kAdverb}, {"tomorrow", kAdverb}, {"yesterday", kAdverb}, {"ahead", kAdverb},
    {"aside", kAdverb}, {"away", kAdverb}, {"back", kAdverb}, {"forward", kAdverb}, {"forwards", kAdverb},
    {"backward", kAdverb}, {"backwards", kAdverb}, {"abroad", kAdverb}, {"alone", kAdverb},
    {"apart", kAdverb}, {"early", kAdverb}, {"late", kAdverb}, {"fast", kAdverb}, {"hard", kAdverb},
    {"straight", kAdverb}, {"well", kAdverb}, {"else", kAdverb}, {"elsewhere", kAdverb},
    {"everywhere", kAdverb}, {"anywhere", kAdverb}, {"somewhere", kAdverb}, {"nowhere", kAdverb},
    {"outright", kAdverb}, {"anytime", kAdverb}, {"sometime", kAdverb},
    // Nothing changed.
    {"unchanged", kUnchanged}, {"remain", kUnchanged}, {"remains", kUnchanged}, {"remained", kUnchanged},
    {"stays", kUnchanged}, {"stayed", kUnchanged}, {"no_change", kUnchanged}, {"not_changed", kUnchanged},
    // Who speaks and whom they address.
    {"i", kSpeaker}, {"me", kSpeaker}, {"my", kSpeaker}, {"mine", kSpeaker}, {"myself", kSpeaker},
    {"we", kSpeaker}, {"us", kSpeaker}, {"our", kSpeaker}, {"ours", kSpeaker}, {"ourselves", kSpeaker},
    {"you", kAddressed}, {"your", kAddressed}, {"yours", kAddressed}, {"yourself", kAddressed},
    {"yourselves", kAddressed},
    // Value phrases.
    {"euro", Glue}, {"euros", Glue}, {"dollar", Glue}, {"dollars", Glue}, {"pound", Glue}, {"pounds", Glue},
    {"percent", Glue}, {"cent", Glue}, {"k", Glue}, {"thousand", Glue}, {"million", Glue}, {"billion", Glue},
    {"hundred", Glue}, {"day", Glue}, {"days", Glue}, {"week", Glue}, {"weeks", Glue}, {"month", Glue},
    {"months", Glue}, {"year", Glue}, {"years", Glue}, {"hour", Glue}, {"hours", Glue}, {"minute", Glue},
    {"minutes", Glue}, {"next", Glue}, {"last", Glue}, {"end", Glue}, {"pm", Glue},
};

// Inflected forms need their own rows wherever the role is not one that build passes to stems,
// which is why the articles and pronouns are spelt out case by case. The same spelling can mean
// something else than in the English table: "will" is a report here and a function word there, and
// "also" is a function word here and framing there. A word must therefore be looked up in the
// table of its own language.
constexpr Entry kGerman[] = {
    {"der", F}, {"die", F}, {"das", F}, {"den", F}, {"dem", F}, {"des", F}, {"ein", F}, {"eine", F},
    {"einen", F}, {"einem", F}, {"einer", F}, {"eines", F}, {"und", F | kJoin}, {"aber", F | kJoin},
    {"sowie", F}, {"zu", F}, {"zum", F}, {"zur", F}, {"im", F}, {"in", F}, {"am", F}, {"an", F}, {"auf", F},
    {"aus", F}, {"bei", F}, {"beim", F}, {"mit", F}, {"von", F}, {"vom", F}, {"für", F}, {"um", F},
    {"als", F}, {"wie", F}, {"dass", F}, {"daß", F}, {"er", F}, {"sie", F}, {"es", F}, {"ihm", F},
    {"ihn", F}, {"ihr", F}, {"ihre", F}, {"ihnen", F}, {"sein", F}, {"seine", F}, {"seinen", F}, {"man", F},
    {"sich", F}, {"ist", F}, {"sind", F}, {"war", F | kEarlier}, {"waren", F | kEarlier}, {"bin", F},
    {"bist", F}, {"sei", F}, {"wird", F}, {"werden", F}, {"wirst", F}, {"werde", F}, {"wurde", F},
    {"wurden", F}, {"worden", F}, {"geworden", F}, {"gewesen", F}, {"so", F}, {"da", F}, {"dort", F},
    {"hier", F}, {"denn", F}, {"doch", F}, {"ja", F}, {"also", F}, {"dies", F}, {"diese", F}, {"dieser", F},
    {"dieses", F}, {"diesem", F}, {"diesen", F}, {"welche", F}, {"welcher", F}, {"welches", F}, {"was", F},
    {"wer", F}, {"wo", F}, {"äh", F}, {"ähm", F}, {"halt", F}, {"eben", F},
    {"sagt", Fr | kSpeech}, {"sagte", Fr | kSpeech}, {"gesagt", Fr}, {"sagen", Fr}, {"auch", Fr},
    {"dann", Fr | kSequence}, {"jetzt", Fr | kSequence}, {"aktuell", Fr}, {"derzeit", Fr}, {"laut", Fr},
    {"erwähnt", Fr}, {"besprechung", Fr}, {"meeting", Fr}, {"sitzung", Fr}, {"fällig", Fr}, {"frist", Fr},
    {"nicht", Neg}, {"nie", Neg}, {"niemals", Neg}, {"niemand", Neg}, {"kaum", Neg | kHedges},
    {"nicht_mehr", Neg | Past}, {"kein", Neg}, {"keine", Neg}, {"keinen", Neg}, {"keinem", Neg},
    {"keiner", Neg}, {"nichts", Bound}, {"weder", Rel | kBinds}, {"ohne", Rel | kBinds},
    {"noch", kQuantity}, {"wenn", kCondition | kBinds}, {"falls", kCondition | kBinds},
    {"ob", kQuestion | kBinds}, {"?", kQuestion | kBinds},
    {"kann", Hedge}, {"könnte", Hedge}, {"können", Hedge}, {"muss", Hedge}, {"müssen", Hedge}, {"soll", Hedge},
    {"sollte", Hedge}, {"sollen", Hedge}, {"darf", Hedge}, {"dürfen", Hedge}, {"möchte", Hedge}, {"mag", Hedge},
    {"vielleicht", Hedge}, {"wahrscheinlich", Hedge}, {"vermutlich", Hedge}, {"angeblich", Hedge},
    {"hoffentlich", Hedge}, {"anscheinend", Hedge}, {"offenbar", Hedge}, {"wohl", Hedge},
    {"fast", Hedge | kQuantity}, {"beinahe", Hedge | kQuantity}, {"ungefähr", Hedge | kQuantity},
    {"etwa", Hedge | kQuantity},
    {"soweit_ich_weiß", Rep}, {"soweit_ich_weiss", Rep}, {"im_prinzip", Hedge}, {"auf_dem_papier", Hedge},
    {"zumindest_auf_dem_papier", Hedge | kQuantity}, {"mehr_oder_weniger", Hedge | kQuantity},
    {"vorerst", Bound}, {"zumindest", Bound},
    {"nur", Bound}, {"beide", Bound}, {"beiden", Bound}, {"alle", kEvery | kBinds},
    {"allen", kEvery | kBinds}, {"jede", kEvery | kBinds}, {"jeder", kEvery | kBinds}, {"jedes", kEvery | kBinds},
    {"höchstens", Bound}, {"mindestens", Bound}, {"maximal", Bound}, {"mehr_als", Bound},
    {"weniger_als", Bound}, {"außer", Bound}, {"abgesehen_von", Bound}, {"ausgenommen", Bound},
    {"bis_auf", Bound}, {"genau", Bound},
    {"einige", kSome}, {"viele", kSome}, {"wenige", kSome}, {"mehr", kQuantity}, {"weniger", kQuantity},
    {"oder", Rel}, {"vor", Rel}, {"nach", Rel}, {"bis", Rel}, {"seit", Rel}, {"bevor", Rel}, {"nachdem", Rel},
    {"spätestens", Rel}, {"innerhalb", Rel}, {"außerhalb", Rel}, {"über", Rel | kQuantity},
    {"unter", Rel | kQuantity}, {"oberhalb", Rel}, {"unterhalb", Rel},
    {"früher", Past | kEarlier}, {"ehemals", Past | kEarlier}, {"einst", Past | kEarlier},
    {"ursprünglich", Past | kEarlier}, {"bisher", Past}, {"pflegte", Past}, {"pflegten", Past},
    {"will", Rep}, {"wollen", Rep}, {"wollte", Rep}, {"lehnt", Rep}, {"lehnte", Rep}, {"abgelehnt", Rep},
    {"weigert", Rep}, {"weigerte", Rep}, {"vergass", Rep}, {"vergaß", Rep}, {"vergessen", Rep},
    {"bestreitet", Rep}, {"bestritt", Rep}, {"bestritten", Rep}, {"leugnet", Rep}, {"fragt", Rep},
    {"fragte", Rep}, {"schlagt", Rep | kOffer}, {"schlägt", Rep | kOffer}, {"schlug", Rep | kOffer},
    {"vorgeschlagen", Rep | kOffer}, {"glaubt", Rep}, {"glaubte", Rep}, {"glaube", Rep}, {"meint", Rep},
    {"meinte", Rep}, {"denkt", Rep}, {"dachte", Rep}, {"schätzt", Rep}, {"schätzte", Rep},
    {"befürchtet", Rep}, {"fürchtet", Rep}, {"behauptet", Rep}, {"behauptete", Rep}, {"besteht", Rep},
    {"bestand", Rep}, {"beharrt", Rep}, {"hofft", Rep}, {"hoffte", Rep}, {"bezweifelt", Rep},
    {"zweifelt", Rep}, {"besorgt", Rep}, {"sorgt", Rep}, {"fürchte", Rep}, {"findet", Rep},
    {"hat", kMarked}, {"habe", kMarked}, {"haben", kMarked}, {"hast", kMarked}, {"hatte", kMarked | kEarlier},
    {"hatten", kMarked | kEarlier}, {"schon", kMarked}, {"bereits", kMarked}, {"zuerst", kMarked | kSequence},
    {"später", kMarked | kSequence}, {"erst", kMarked}, {"wieder", kMarked},
    {"unverändert", kUnchanged}, {"immer_noch", kUnchanged}, {"bleibt", kUnchanged}, {"weiterhin", kUnchanged},
    {"ich", kSpeaker}, {"mich", kSpeaker}, {"mir", kSpeaker}, {"mein", kSpeaker}, {"meine", kSpeaker},
    {"meinen", kSpeaker}, {"meinem", kSpeaker}, {"meiner", kSpeaker}, {"wir", kSpeaker}, {"uns", kSpeaker},
    {"unser", kSpeaker}, {"unsere", kSpeaker}, {"unseren", kSpeaker}, {"unserem", kSpeaker},
    {"du", kAddressed}, {"dich", kAddressed}, {"dir", kAddressed}, {"dein", kAddressed}, {"deine", kAddressed},
    {"deinen", kAddressed}, {"deinem", kAddressed}, {"euch", kAddressed},
    {"euro", Glue}, {"dollar", Glue}, {"prozent", Glue}, {"tag", Glue}, {"tage", Glue}, {"tagen", Glue},
    {"woche", Glue}, {"wochen", Glue}, {"monat", Glue}, {"monate", Glue}, {"monaten", Glue}, {"jahr", Glue},
    {"jahre", Glue}, {"uhr", Glue}, {"nächste", Glue}, {"nächsten", Glue}, {"nächster", Glue},
    {"letzte", Glue}, {"letzten", Glue}, {"ende", Glue}, {"tausend", Glue}, {"millionen", Glue},
    {"während", kJoin}, {"sondern", kJoin}, {"schließlich", kSequence}, {"danach", kSequence},
    {"entschieden", kOmissible}, {"beschlossen", kOmissible},
    {"erhöht", kChange}, {"erhöhen", kChange}, {"erhöhte", kChange}, {"angehoben", kChange}, {"gesenkt", kChange},
    {"senken", kChange}, {"senkte", kChange}, {"gekürzt", kChange}, {"kürzen", kChange}, {"kürzte", kChange},
    {"verschoben", kChange}, {"verschieben", kChange}, {"verschob", kChange}, {"geändert", kChange},
    {"ändern", kChange}, {"änderte", kChange},
};

// No stemmer is used for Chinese, so a word has to match a row exactly, apart from the openings
// that roles_of(const Word&) tries. Underscores mark word breaks, and the same phrase may be
// broken in more than one way, so some phrases are listed once per way, such as 原则_上 beside 原则上. A
// new phrase needs a row for each way it can be cut.
constexpr Entry kChinese[] = {
    {"的", F}, {"是", F}, {"在", F}, {"把", F}, {"将", F}, {"会", F}, {"将会", F}, {"和", F}, {"与", F},
    {"及", F}, {"以及", F}, {"并", F}, {"并且", F}, {"而", F}, {"就", F}, {"这", F | Glue}, {"那", F},
    {"这个", F}, {"那个", F}, {"个", F | Glue}, {"他", F}, {"她", F}, {"它", F}, {"他们", F}, {"她们", F},
    {"它们", F}, {"对", F}, {"由", F}, {"给", F}, {"于", F}, {"着", F}, {"地", F}, {"得", F}, {"吧", F},
    {"呢", F}, {"啊", F}, {"被", F}, {"要", F}, {"嗯", F}, {"那么", F}, {"到", F},
    {"说", Fr | kSpeech}, {"表示", Fr | kSpeech}, {"提到", Fr | kSpeech}, {"也", Fr}, {"然后", Fr | kSequence},
    {"现在", Fr}, {"目前", Fr}, {"会议", Fr}, {"会上", Fr}, {"当前", Fr}, {"据", Fr | kSpeech},
    {"不", Neg}, {"没", Neg}, {"没有", Neg}, {"未", Neg}, {"别", Neg}, {"无", Neg}, {"非", Neg}, {"不是", Neg},
    {"不会", Neg}, {"从未", Neg}, {"从不", Neg}, {"并未", Neg}, {"不要", Neg}, {"不用", Neg}, {"不能", Neg},
    {"不必", Neg}, {"不需要", Neg}, {"没人", Neg}, {"无人", Neg}, {"不负责", Neg}, {"不再", Neg | Past},
    {"很少", Neg | kHedges},
    {"如果", kCondition | kBinds}, {"要是", kCondition | kBinds}, {"除非", kCondition | kBinds},
    {"假如", kCondition | kBinds}, {"是否", kQuestion | kBinds}, {"吗", kQuestion | kBinds},
    {"?", kQuestion | kBinds},
    {"可能", Hedge}, {"也许", Hedge}, {"应该", Hedge}, {"必须", Hedge}, {"可以", Hedge}, {"能", Hedge},
    {"大概", Hedge}, {"据说", Hedge}, {"听说", Hedge}, {"好像", Hedge}, {"似乎", Hedge}, {"恐怕", Hedge},
    {"几乎", Hedge | kQuantity}, {"差不多", Hedge | kQuantity}, {"将近", Hedge | kQuantity},
    {"大约", Hedge | kQuantity}, {"左右", Hedge | kQuantity},
    {"据_我_所知", Rep}, {"原则_上", Hedge}, {"原则上", Hedge}, {"至少_在_纸_面上", Hedge | kQuantity},
    {"至少_在_纸面_上", Hedge | kQuantity}, {"暂且", Bound},
    {"都", kQuantity}, {"所有", kEvery | kBinds}, {"每", kEvery | kBinds}, {"每个", kEvery | kBinds},
    {"只", Bound}, {"仅", Bound}, {"仅仅", Bound}, {"只有", Bound}, {"至少", Bound}, {"最多", Bound},
    {"不超过", Bound}, {"多于", Bound}, {"除了", Bound}, {"之外", Bound}, {"以外", Bound},
    {"任何", kSome}, {"一些", kSome}, {"有些", kSome}, {"更", kQuantity}, {"最", kQuantity},
    {"或", Rel}, {"或者", Rel}, {"还是", Rel}, {"前", Rel}, {"后", Rel}, {"直到", Rel}, {"自从", Rel},
    {"以内", Rel}, {"之内", Rel}, {"内", Rel}, {"低于", Rel | kQuantity}, {"高于", Rel | kQuantity},
    {"超过", Rel | kQuantity | kBinds}, {"不到", Rel | kQuantity | kBinds}, {"以上", Rel | kQuantity},
    {"以下", Rel | kQuantity}, {"从", Rel},
    {"曾", kMarked | Past}, {"曾经", kMarked | Past}, {"原来", Past | kEarlier}, {"原本", Past | kEarlier},
    {"本来", Past | kEarlier}, {"过去", Past | kEarlier}, {"以往", Past | kEarlier},
    {"拒绝", Rep}, {"否认", Rep}, {"忘记", Rep}, {"忘了", Rep}, {"想", Rep}, {"建议", Rep | kOffer}, {"问", Rep},
    {"打算", Rep}, {"计划", Rep}, {"认为", Rep}, {"觉得", Rep}, {"以为", Rep}, {"相信", Rep}, {"坚持", Rep},
    {"担心", Rep}, {"声称", Rep}, {"估计", Rep}, {"怀疑", Rep}, {"希望", Rep}, {"害怕", Rep}, {"猜", Rep},
    {"决定", kOmissible},
    {"提高", kChange}, {"降低", kChange}, {"减少", kChange}, {"推迟", kChange}, {"提前", kChange}, {"改到", kChange},
    {"改成", kChange}, {"改为", kChange},
    {"了", kMarked}, {"已经", kMarked}, {"已", kMarked}, {"先", kMarked}, {"首先", kMarked | kSequence},
    {"后来", kMarked | kSequence}, {"过", kMarked}, {"再", kMarked}, {"又", kMarked},
    {"不变", kUnchanged}, {"仍然", kUnchanged}, {"依然", kUnchanged}, {"仍", kUnchanged},
    {"我", kSpeaker}, {"我们", kSpeaker}, {"咱们", kSpeaker}, {"你", kAddressed}, {"您", kAddressed},
    {"你们", kAddressed},
    {"年", Glue}, {"月", Glue}, {"日", Glue}, {"号", Glue}, {"天", Glue}, {"周", Glue}, {"星期", Glue},
    {"礼拜", Glue}, {"万", Glue}, {"千", Glue}, {"百", Glue}, {"十", Glue}, {"张", Glue}, {"次", Glue},
    {"元", Glue}, {"欧元", Glue}, {"美元", Glue}, {"点", Glue}, {"一", Glue}, {"二", Glue}, {"两", Glue},
    {"三", Glue}, {"四", Glue}, {"五", Glue}, {"六", Glue}, {"七", Glue}, {"八", Glue}, {"九", Glue},
    {"下", Glue}, {"上", Glue}, {"本", Glue}, {"明", Glue}, {"今", Glue}, {"下周", Glue}, {"本周", Glue},
    {"月底", Glue},
    {"但", kJoin}, {"但是", kJoin}, {"而且", kJoin}, {"最后", kSequence}, {"接着", kSequence},
};

// Pairs of a form and the form it is read as, mostly irregular verbs. roles_of adds the roles of
// the second to those of the first, and listed_form returns the second. Only one step is followed,
// so the right-hand side must be the final form and not itself the left side of another pair. A
// target need not be in the word table: "take" is not, and then only listed_form gains from the
// pair.
constexpr std::pair<std::string_view, std::string_view> kEnSame[] = {
    {"took", "take"},   {"taken", "take"},   {"made", "make"},   {"sent", "send"},     {"wrote", "write"},
    {"written", "write"}, {"gave", "give"},  {"given", "give"},  {"held", "hold"},     {"kept", "keep"},
    {"told", "tell"},   {"met", "meet"},     {"brought", "bring"}, {"bought", "buy"},  {"paid", "pay"},
    {"left", "leave"},  {"began", "begin"},  {"begun", "begin"}, {"chose", "choose"},  {"chosen", "choose"},
    {"spoke", "speak"}, {"spoken", "speak"}, {"saw", "see"},     {"seen", "see"},      {"found", "find"},
    {"went", "go"},     {"gone", "go"},      {"ran", "run"},     {"drove", "drive"},   {"driven", "drive"},
    {"within", "by"},   {"till", "until"},   {"has", "have"},    {"noone", "nobody"},  {"no_one", "nobody"},
    {"thought", "think"}, {"felt", "feel"},  {"forgot", "forget"}};
// Both keep their own kRelation row and are also read as "bis", so a deadline worded with either
// compares equal through listed_form.
constexpr std::pair<std::string_view, std::string_view> kDeSame[] = {{"innerhalb", "bis"}, {"spätestens", "bis"}};
// Folds the longer forms of "before", "after" and "within" onto the short one, and 没 onto 没有.
constexpr std::pair<std::string_view, std::string_view> kZhSame[] = {
    {"之前", "前"}, {"以前", "前"}, {"之后", "后"}, {"以后", "后"}, {"没", "没有"}, {"以内", "内"}, {"之内", "内"}};

// The lookup form of one language's rows. The two hash maps are searched with a std::string, while
// the transparent comparison of `same` accepts a string_view without a copy.
struct Table {
  std::unordered_map<std::string, Roles> words;  // as listed
  std::unordered_map<std::string, Roles> stems;  // each listed word's stem
  std::map<std::string, std::string, std::less<>> same;
  // Number of words in the longest listed phrase, and 1 when there is none. phrase_at tries no
  // longer run than this.
  std::size_t longest_phrase = 1;
};

// An empty result means that words of this language are not stemmed; build and roles_of both skip
// their stem step on it. Both must take the stemmer from here, since a stem stored by one
// algorithm would not be found by another.
std::optional<StemLanguage> stems_of(Language language) {
  switch (language) {
    case Language::english:
      return StemLanguage::english;
    case Language::german:
      return StemLanguage::german;
    case Language::chinese:
      break;
  }
  return std::nullopt;
}

// Turns the rows into the maps that roles_of searches. Every row goes into `words` with all its
// roles, and a row that names an action also leaves a reduced set of roles under its stem, so that
// unlisted forms of it are found.
Table build(std::span<const Entry> entries, std::span<const std::pair<std::string_view, std::string_view>> same,
            Language language) {
  Table table;
  for (const auto& [word, roles] : entries) {
    // Merges instead of overwriting, so a word listed in two groups of a table ends up with the
    // roles of both.
    table.words[std::string(word)] |= roles;
    // A phrase has one word more than it has underscores: "as_far_as_i_can_tell" has five and
    // counts as six, which sets the limit for English.
    table.longest_phrase = std::max<std::size_t>(
        table.longest_phrase, static_cast<std::size_t>(std::count(word.begin(), word.end(), '_')) + 1);
    // Only content roles pass to a word's other forms: "refused" is "refuse", but "wills" is not "will".
    Roles carried = (roles & (kReport | kChange | kOffer)) | (roles == kOmissible ? kOmissible : 0);
    // kBinds passes on only beside kReport. "refuse" hands kReport and kBinds to "refused",
    // whereas "volunteer" hands on kOffer alone. The exact comparison with kOmissible above lets
    // "decide" through but stops "the", which has kFunction as well.
    if ((roles & kReport) != 0) carried |= roles & kBinds;
    // Phrases are left out because a stemmer works on single words; they are matched only as
    // listed. Two words with the same stem pool their carried roles.
    if (const auto stemmer = stems_of(language); stemmer && carried != 0 && word.find('_') == std::string_view::npos)
      table.stems[word_stem(word, *stemmer)] |= carried;
  }
  // emplace keeps the first pair if a form were listed twice, unlike the merging of roles above.
  for (const auto& [from, to] : same) table.same.emplace(std::string(from), std::string(to));
  return table;
}

// All three tables are built on the first call, whatever language is asked for, and C++ lets only
// one thread do it. They live until the program ends, so views into them, such as the one
// listed_form returns, stay valid. English is also the answer for a value outside the three cases.
const Table& table(Language language) {
  static const Table english = build(kEnglish, kEnSame, Language::english);
  static const Table german = build(kGerman, kDeSame, Language::german);
  static const Table chinese = build(kChinese, kZhSame, Language::chinese);
  switch (language) {
    case Language::german:
      return german;
    case Language::chinese:
      return chinese;
    case Language::english:
      break;
  }
  return english;
}

// Words added while the program runs (AddedWord), read before the tables.
struct Added {
  // Guards `words`: lookups share it, while adding and removing a word hold it alone.
  std::shared_mutex lock;
  // Keyed by language and word together, so a word added for German has no effect on English text.
  std::map<std::pair<Language, std::string>, Roles, std::less<>> words;
  // True while `words` has entries. It spares each lookup the lock and the building of a key in
  // the usual case of no added words.
  std::atomic<bool> any{false};
  // Goes up by one when a word is added and again when it is removed; it never goes back.
  std::atomic<std::uint64_t> generation{0};
};

// Built on first use, so an AddedWord created during start-up finds it ready. Its construction
// ends before that of such an object, so it is also destroyed later and the AddedWord destructor
// can still use it.
Added& added() {
  static Added instance;
  return instance;
}

// Matches the exact spelling only. Added words have no stems, so other forms of an added verb are
// not found unless they are added too.
Roles added_roles(Language language, std::string_view word) {
  Added& extra = added();
  // Pairs with the release stores in AddedWord. Only the flag is read without the lock; the map
  // itself is not.
  if (!extra.any.load(std::memory_order_acquire)) return 0;
  std::shared_lock guard(extra.lock);
  const auto found = extra.words.find(std::pair{language, std::string(word)});
  return found == extra.words.end() ? 0 : found->second;
}

// The status can go unread because ICU returns an invalid script code on failure, which equals
// neither of the scripts compared here.
UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status);
}

// One Han character is enough, so a word mixing Latin letters and Han characters counts as Han.
bool is_han(std::string_view word) {
  const std::u32string scalars = base::decode_utf8(word);
  return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return script_of(c) == USCRIPT_HAN; });
}

// Marks are passed as strings and not as single chars because the fullwidth ones take several
// bytes in UTF-8. An empty gap contains none of them.
bool gap_has(std::string_view gap, std::initializer_list<std::string_view> marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view mark) { return gap.find(mark) != std::string_view::npos; });
}

}  // namespace

// Returns the stretch of the source from the first to the last word of clause `c`. Punctuation
// between those words is included, but not what stands before the first or after the last. A
// number that no word has gives an empty view.
std::string_view Text::clause(std::size_t c) const {
  const Word* first = nullptr;
  const Word* last = nullptr;
  for (const Word& word : words) {
    if (word.clause != c) continue;
    if (first == nullptr) first = &word;
    last = &word;
  }
  if (first == nullptr) return {};
  // The offset comes from subtracting pointers, which is valid only while each word's text is a
  // view into `source`. A Word whose text pointed at other storage would break this.
  const auto from = static_cast<std::size_t>(first->text.data() - source.data());
  const auto to = static_cast<std::size_t>(last->text.data() - source.data()) + last->text.size();
  return source.substr(from, to - from);
}

// Chooses the table for one word, which may differ from the language of its sentence. A Latin word
// in a Chinese sentence is read as English, and a Han word in an English or German sentence as
// Chinese; otherwise the sentence decides. Words without letters, such as numbers in a Chinese
// sentence, also go to English.
Language table_language(std::string_view word, Language text_language) {
  if (text_language != Language::chinese && !is_han(word)) return text_language;
  return is_han(word) ? Language::chinese : Language::english;
}

// Works in three passes that depend on each other: words with the marks found before them, then
// sentences with their language, then clauses and parts. The result holds views into `text`, so
// passing a temporary string leaves them dangling.
Text read_text(std::string_view text) {
  Text out;
  out.source = text;
  std::size_t previous = 0;
  for (const auto& [start, end] : source_validation::word_ranges(text)) {
    // The gap is whatever lies between the end of the previous word and this one. Marks are
    // therefore recorded on the word after them, which phrase_at and the passes below rely on.
    const std::string_view gap = text.substr(previous, start - previous);
    Word word{text.substr(start, end - start), base::lower_case(text.substr(start, end - start))};
    // The first word gets no break or comma, so punctuation that opens the text does not start an
    // extra sentence. The escapes are the fullwidth forms used in Chinese.
    word.clause_break = !out.words.empty() &&
                        gap_has(gap, {".", ";", ":", "!", "?", "\u3002", "\uFF1B", "\uFF1A", "\uFF01", "\uFF1F"});
    // The last mark is the Chinese enumeration comma. A gap can set both flags; a sentence mark
    // then still opens a new clause.
    word.comma = !out.words.empty() && gap_has(gap, {",", "\uFF0C", "\u3001"});
    out.words.push_back(std::move(word));
    previous = end;
  }
  // Sentences, their languages, and whether each asks.
  std::size_t sentence = 0;
  for (std::size_t begin = 0; begin < out.words.size(); ++sentence) {
    // Starting one past `begin` steps over the break flag on the sentence's own first word, which
    // would otherwise end the sentence at once and stall the loop.
    std::size_t end = begin + 1;
    while (end < out.words.size() && !out.words[end].clause_break) ++end;
    const std::string_view last = out.words[end - 1].text;
    const auto from = static_cast<std::size_t>(out.words[begin].text.data() - text.data());
    const auto after = static_cast<std::size_t>(last.data() - text.data()) + last.size();
    // The closing marks lie between the last word and the next sentence's first word, or the end
    // of the text for the last sentence.
    const std::size_t until =
        end < out.words.size() ? static_cast<std::size_t>(out.words[end].text.data() - text.data()) : text.size();
    // Judged on the whole sentence, since a single word is often too little to tell. One text can
    // thus mix languages from sentence to sentence.
    const Language language = language_of(text.substr(from, after - from));
    // In "Why? It works." the gap after "Why" holds the question mark, so only the first sentence
    // asks. The flag goes on each word because this gap comes after all of them.
    const bool asks = gap_has(text.substr(after, until - after), {"?", "\uFF1F"});
    for (std::size_t w = begin; w < end; ++w) {
      out.words[w].sentence = sentence;
      out.words[w].language = table_language(out.words[w].text, language);
      out.words[w].question = asks;
    }
    begin = end;
  }
  // Clauses: a sentence mark, or a comma before a joining word; parts: every comma too.
  std::size_t clause = 0, part = 0;
  // Has to follow the sentence pass, because has_role needs word.language to find joining words.
  // In "We moved it, but they waited, maybe" the words up to "it" are clause 0, part 0; "but"
  // opens clause 1 and part 1; "maybe" stays in clause 1 and opens part 2. Each new clause is also
  // a new part, so a part never spans two clauses.
  for (std::size_t w = 0; w < out.words.size(); ++w) {
    Word& word = out.words[w];
    if (w > 0 && (word.clause_break || (word.comma && has_role(word.language, word.lower, kJoin)))) ++clause;
    if (w > 0 && (word.clause_break || word.comma)) ++part;
    word.clause = clause;
    word.part = part;
  }
  // Numbers start at 0, so the count is the last number plus one. Without words there is no
  // clause, hence the separate case.
  out.clause_count = out.words.empty() ? 0 : clause + 1;
  return out;
}

namespace {

// A short German line names too few German function words for the stop-word count to tell it: a word
// only German lists, or a lower-case word spelt with an umlaut or "ß", reads as German when no word reads
// as English only. A name's umlaut ("Jürgen", "Weiß") is capitalised, and a German loan word in an English
// line ("the kindergarten") stands beside English words.
bool reads_german(std::string_view text) {
  const Table& english = table(Language::english);
  const Table& german = table(Language::german);
  std::size_t german_words = 0, english_words = 0;
  // Takes one run of letters and adds it to the German count, the English count or neither. The
  // tables' own rows are consulted, not stems or added words, so the verdict does not shift while
  // words are added.
  const auto count = [&](const std::u32string& letters) {
    if (letters.empty()) return;
    const std::string written = base::encode_utf8(letters);
    const std::string lower = base::lower_case(written);
    const auto in_english = english.words.find(lower);
    const bool in_german = german.words.contains(lower);
    // A word found in both tables, such as "in", "was" or "will", fits neither this case nor the
    // next and says nothing about the language.
    if (in_german && in_english == english.words.end()) {
      ++german_words;
    } else if (in_english != english.words.end() && !in_german) {
      // "Me", "I", "you" name a speaker in a line of any language.
      if ((in_english->second & (kSpeaker | kAddressed)) == 0) ++english_words;
    } else if (in_english == english.words.end() && written == lower &&
               letters.find_first_of(U"äöüß") != std::u32string::npos) {
      // Reached by an unlisted word such as "prüfen". A capitalised one fails `written == lower`
      // and is ignored.
      ++german_words;
    }
  };
  std::u32string letters;
  // Only letters build a word here, so an apostrophe or digit ends it: "don't" gives "don" and
  // "t", and the listed "t" counts as English.
  for (const char32_t c : base::decode_utf8(text)) {
    if (u_isalpha(static_cast<UChar32>(c)) != 0) {
      letters += c;
      continue;
    }
    // std::exchange hands over the finished run and leaves `letters` empty for the next. Several
    // separators in a row pass empty runs, which `count` ignores.
    count(std::exchange(letters, {}));
  }
  // The last word has no separator after it and would be missed without this call.
  count(letters);
  // One English-only word is enough to rule German out, however many German words were counted.
  return german_words > 0 && english_words == 0;
}
}  // namespace

// Decides by script first and by words second. Letters are counted, not words, and Chinese needs
// strictly more Han than Latin letters: "用 API" has one against three and goes on to the German
// and English tests. English is what remains when neither of the others is recognised.
Language language_of(std::string_view text) {
  std::size_t han = 0, latin = 0;
  for (const char32_t c : base::decode_utf8(text)) {
    // Digits, spaces and punctuation are shared between scripts and would tell nothing.
    if (u_isalpha(static_cast<UChar32>(c)) == 0) continue;
    const UScriptCode script = script_of(c);
    han += script == USCRIPT_HAN;
    latin += script == USCRIPT_LATIN;
  }
  if (han > latin) return Language::chinese;
  // The stop-word count goes first; reads_german is the second chance for lines it does not call
  // German.
  if (stop_word_language(text, false) == std::optional<std::string>("German")) return Language::german;
  return reads_german(text) ? Language::german : Language::english;
}

// Unites the roles from four places: words added at run time, the listed row, the row of the form
// it is read as, and the stem. English "within" has no row but is read as "by" and so gets
// kRelation; "refused" gets its roles through the stem of "refuse". Returns 0 for an unknown word.
// `lower_word` must already be in lower case, because nothing here folds it.
Roles roles_of(Language language, std::string_view lower_word) {
  const Table& words = table(language);
  Roles roles = added_roles(language, lower_word);
  const std::string word(lower_word);
  if (const auto found = words.words.find(word); found != words.words.end()) roles |= found->second;
  if (const auto same = words.same.find(lower_word); same != words.same.end()) {
    // A role added to the target form counts for this word too: adding one to "take" also affects
    // "took".
    roles |= added_roles(language, same->second);
    if (const auto found = words.words.find(same->second); found != words.words.end()) roles |= found->second;
  }
  // Phrases have no stems in the table, so a joined form skips this step.
  if (const auto stemmer = stems_of(language); stemmer && word.find('_') == std::string::npos) {
    const std::string stem = word_stem(word, *stemmer);
    if (const auto found = words.stems.find(stem); found != words.stems.end()) roles |= found->second;
  }
  return roles;
}

// The form to use for words of a text, since it also reads contractions and joined Chinese words,
// which the overload taking a string does not.
Roles roles_of(const Word& word) {
  std::string_view lower = word.lower;
  for (std::string_view ending : {"n't", "n\u2019t"}) {
    if (!lower.ends_with(ending)) continue;
    lower.remove_suffix(ending.size());
    // What is left of "won't" and "can't" is no word, so it is mapped back by hand; "don't"
    // already leaves "do". An unknown remainder still comes out as negating and binding, because
    // those roles are added whatever the lookup finds.
    const std::string_view verb = lower == "wo" ? "will" : lower == "ca" ? "can" : lower;
    return roles_of(word.language, verb) | kNegates | kBinds;
  }
  const Roles roles = roles_of(word.language, lower);
  // A listed Chinese word keeps exactly its listed roles; the openings below are only for words
  // with none.
  if (roles != 0 || word.language != Language::chinese) return roles;
  // The word breaks often join a negation or hedge to the verb after it (不在, 没去, 也许会): an unlisted
  // Chinese word opening with one denies or hedges as that one does.
  static constexpr std::string_view kOpenings[] = {"没有", "不", "没", "可能", "也许", "大概"};
  // The first opening that fits decides, so 没有 stands before its own beginning 没. For 也许会 the
  // opening 也许 gives kHedges and kBinds. The mask limits what is inherited to denial, hedging and
  // binding, as the rest of the word may have a meaning of its own.
  for (const std::string_view opening : kOpenings) {
    if (lower.size() > opening.size() && lower.starts_with(opening))
      return roles_of(word.language, opening) & (kNegates | kHedges | kBinds);
  }
  return roles;
}

// True if at least one of the given roles is present, not only if all are. It does not split
// contractions, so "don't" passed here is not seen as a negation.
bool has_role(Language language, std::string_view lower_word, Roles roles) {
  return (roles_of(language, lower_word) & roles) != 0;
}

// Gives the form a word is compared by: "took" and "taken" both become "take", and a word without
// a pair comes back unchanged. The view then points either into the static table or at the
// caller's own argument, so the argument must live as long as the result.
std::string_view listed_form(Language language, std::string_view lower_word) {
  const Table& words = table(language);
  const auto found = words.same.find(lower_word);
  return found == words.same.end() ? lower_word : std::string_view(found->second);
}

// Finds the longest phrase starting at `at`. Trying long runs first makes "at least on paper"
// match as four words before "at least" can match as two, which matters because their roles
// differ. Runs of a single word are never returned; callers look those up with roles_of.
std::optional<Phrase> phrase_at(std::span<const Word> words, std::size_t at) {
  // Also keeps `words.size() - at` below from wrapping around. With one word left the loop does
  // not run at all.
  if (at >= words.size()) return std::nullopt;
  const Language language = words[at].language;
  const std::size_t longest = table(language).longest_phrase;
  for (std::size_t length = std::min(longest, words.size() - at); length >= 2; --length) {
    std::string form = words[at].lower;
    bool joined = true;
    for (std::size_t k = 1; k < length && joined; ++k) {
      // A phrase may not cross a comma, a sentence mark or a change of language. The flags of the
      // first word are not tested, since its marks lie before the phrase.
      joined = !words[at + k].clause_break && !words[at + k].comma && words[at + k].language == language;
      form += "_" + words[at + k].lower;
    }
    if (!joined) continue;
    // The joined form contains "_", so it is found only as listed, paired or added, never by stem.
    const Roles roles = roles_of(language, form);
    if (roles != 0) return Phrase{std::move(form), length, roles};
  }
  return std::nullopt;
}

// Unites the roles of every word and every phrase, in one clause or, without `clause`, in the
// whole text. The words of a phrase also count singly: "no longer" brings kNegates from the phrase
// and kNone from "no". Use words_with where a phrase must count once.
Roles roles_in(const Text& text, std::optional<std::size_t> clause) {
  Roles roles = 0;
  for (std::size_t w = 0; w < text.words.size(); ++w) {
    if (clause && text.words[w].clause != *clause) continue;
    // The phrase cannot run out of the chosen clause, because clauses change only at marks where
    // phrase_at stops.
    if (const auto phrase = phrase_at(text.words, w)) roles |= phrase->roles;
    roles |= roles_of(text.words[w]);
  }
  return roles;
}

// Lists the words and phrases that have at least one of `roles`, in text order and as written,
// repeats included. A phrase is taken whole and its words are not tested again: with kQuantity,
// "at least three" yields "at least" once and not "least" as a second hit.
std::vector<std::string> words_with(const Text& text, Roles roles, std::optional<std::size_t> clause) {
  std::vector<std::string> out;
  for (std::size_t w = 0; w < text.words.size();) {
    const Word& word = text.words[w];
    if (clause && word.clause != *clause) {
      ++w;
      continue;
    }
    // A phrase without the wanted roles is not skipped; its first word is tested alone and the
    // scan moves on by one word.
    if (const auto phrase = phrase_at(text.words, w); phrase && (phrase->roles & roles) != 0) {
      const Word& last = text.words[w + phrase->length - 1];
      // Copies from the start of the first word to the end of the last, which keeps the original
      // capitals and spacing instead of the "_" form. Both words must be views into the same
      // source.
      out.emplace_back(word.text.data(), static_cast<std::size_t>(last.text.data() + last.text.size() - word.text.data()));
      w += phrase->length;
      continue;
    }
    if ((roles_of(word) & roles) != 0) out.emplace_back(word.text);
    ++w;
  }
  return out;
}

// Makes a word known for as long as this object lives. The word is stored as given, so it must be
// in lower case, with "_" between the words of a phrase, or no lookup will match it. The roles add
// to those the tables already give and cannot take any away.
AddedWord::AddedWord(Language language, std::string word, Roles roles) : language_(language), word_(std::move(word)) {
  Added& extra = added();
  std::unique_lock guard(extra.lock);
  extra.words[{language_, word_}] |= roles;
  extra.any.store(true, std::memory_order_release);
  // Raised after the map and the flag have changed, so a thread that reads the new number also
  // sees the flag that belongs to it.
  extra.generation.fetch_add(1, std::memory_order_acq_rel);
}

AddedWord::~AddedWord() {
  Added& extra = added();
  std::unique_lock guard(extra.lock);
  extra.words.erase(std::pair{language_, word_});
  // Recomputed from the map and not simply cleared, because other added words may remain.
  extra.any.store(!extra.words.empty(), std::memory_order_release);
  extra.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Anything worked out from roles and kept holds only while this number stays the same. Compare it
// with the number read before the work began, so that a change made during the work is noticed
// too.
std::uint64_t generation() { return added().generation.load(std::memory_order_acquire); }

}  // namespace corvalune::discover::lexicon
