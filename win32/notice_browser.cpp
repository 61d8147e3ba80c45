/*
 * Hosts the WebBrowser control in a window to show one notice page, and has noticeNavigation judge
 * the navigations it asks for. embedBrowser makes the site object, which creates the control,
 * activates it in the window and subscribes to its events; showPage then starts the load. The
 * outcome comes back later through Invoke, which cancels what is not to be shown and passes the
 * news to the NoticeBrowserEvents receiver. The site and the control hold references to each
 * other, so unembedBrowser has to close the control before it gives up its own reference. COM must
 * be initialised on the calling thread beforehand.
 */
#include "win32/notice_browser.h"

#include "win32/system_text.h"

#include <exdisp.h>
#include <exdispid.h>
#include <mshtmhst.h>
#include <ole2.h>
#include <urlmon.h>

#include <cstdio>

namespace {

// A VARIANT argument as the control passes it, seen through one reference.
const VARIANT *deref(const VARIANT &v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return v.pvarVal;
  return &v;
}

// The length comes from the BSTR itself, not from a terminating null. An argument that holds no
// string gives empty text, and decide then judges that empty text like any other target.
std::string bstrText(const VARIANT &arg) {
  const VARIANT *v = deref(arg);
  if (v->vt == VT_BSTR && v->bstrVal) return wideToUtf8(std::wstring(v->bstrVal, ::SysStringLen(v->bstrVal)));
  if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal && *v->pbstrVal)
    return wideToUtf8(std::wstring(*v->pbstrVal, ::SysStringLen(*v->pbstrVal)));
  return {};
}

// The four types share the same 32 bits of the union, so reading lVal serves them all; an unsigned
// HRESULT comes out as a negative number. Other types give 0, for which noticeLoadFailureReason
// has no text.
long longValue(const VARIANT &arg) {
  const VARIANT *v = deref(arg);
  switch (v->vt) {
  case VT_I4:
  case VT_UI4:
  case VT_INT:
  case VT_UINT:
    return v->lVal;
  default:
    return 0;
  }
}

// Writes the answer into the control's own variable, which is how an event handler refuses.
// VARIANT_TRUE is -1, not 1. An argument of another type is left untouched.
void cancel(const VARIANT &arg) {
  if (arg.vt == (VT_BYREF | VT_BOOL) && arg.pboolVal) *arg.pboolVal = VARIANT_TRUE;
}

// The pointer is borrowed from the argument without AddRef: callers must not release it or keep it
// past the event.
IDispatch *dispatchOf(const VARIANT &arg) {
  const VARIANT *v = deref(arg);
  if (v->vt == VT_DISPATCH) return v->pdispVal;
  if (v->vt == (VT_BYREF | VT_DISPATCH) && v->ppdispVal) return *v->ppdispVal;
  return nullptr;
}

// Whether two interface pointers are the same object (COM identity).
bool sameObject(IUnknown *a, IUnknown *b) {
  if (!a || !b) return false;
  // One object may hand out different pointers for different interfaces; COM promises a stable
  // pointer for IID_IUnknown only, so both sides are asked for that one before comparing.
  IUnknown *ua = nullptr, *ub = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&ub));
  // Without the test of ua, two failed queries would leave two null pointers that compare as the
  // same object.
  const bool same = ua && ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

} // namespace

// The hosting objects, one object for all the interfaces the control asks
// its site for. Counted for real: the control may hold on to its site after
// it is closed, and a site it still calls must exist.
class NoticeBrowser final : public IOleClientSite,
                            public IOleInPlaceSite,
                            public IOleInPlaceFrame,
                            public IDocHostUIHandler,
                            public DWebBrowserEvents2 {
public:
  // The event receiver is not owned: it must stay alive until close() clears the pointer. The
  // address is copied.
  NoticeBrowser(HWND window, const std::string &noticeUri, NoticeBrowserEvents *events)
      : window_(window), noticeUri_(noticeUri), events_(events) {}

  // Returns 0 on success, -2 when the control cannot be created and -3 when a later step fails. A
  // failure leaves whatever was already made in the members; embedBrowser clears it with close().
  int embed() {
    if (FAILED(::CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                  reinterpret_cast<void **>(&object_))) ||
        !object_)
      return -2;
    // The site goes in before activation, because the control asks it for the window and its frame
    // while DoVerb is still running.
    if (FAILED(object_->SetClientSite(static_cast<IOleClientSite *>(this)))) return -3;
    object_->SetHostNames(L"PeloraOnline", nullptr);
    if (FAILED(::OleSetContainedObject(object_, TRUE))) return -3;
    RECT r{};
    ::GetClientRect(window_, &r);
    if (FAILED(object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite *>(this), 0, window_, &r)))
      return -3;
    if (FAILED(object_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&web_))) || !web_) return -3;
    web_->put_Left(0);
    web_->put_Top(0);
    // A client rectangle starts at 0, 0, so its right and bottom are the width and height. The
    // size is taken once, here; no method follows a later resize of the window.
    web_->put_Width(r.right);
    web_->put_Height(r.bottom);
    // No dialogs of the page's (script errors, prompts) and nothing dropped
    // on the area opened in it.
    web_->put_Silent(VARIANT_TRUE);
    web_->put_RegisterAsDropTarget(VARIANT_FALSE);
    IConnectionPointContainer *points = nullptr;
    if (SUCCEEDED(object_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&points))) &&
        points) {
      if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point_)) && point_ &&
          FAILED(point_->Advise(static_cast<DWebBrowserEvents2 *>(this), &cookie_))) {
        // Dropping the point keeps a rule that close() relies on: a point_ that is not null has a
        // live subscription with a valid cookie_.
        point_->Release();
        point_ = nullptr;
      }
      points->Release();
    }
    // Without its events no navigation could be checked: no control then.
    return point_ ? 0 : -3;
  }

  // True means only that the control accepted the request. Whether the page appears is told later
  // by pageLoaded or pageFailed.
  bool navigate() {
    if (!web_) return false;
    const std::wstring wide = systemTextToWide(noticeUri_);
    VARIANT address;
    ::VariantInit(&address);
    address.vt = VT_BSTR;
    // The string stays ours after Navigate2, and VariantClear frees it whether the call succeeded
    // or not.
    address.bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!address.bstrVal) return false;
    const HRESULT hr = web_->Navigate2(&address, nullptr, nullptr, nullptr, nullptr);
    ::VariantClear(&address);
    return SUCCEEDED(hr);
  }

  // Between DownloadBegin and DownloadComplete, or by the control's own
  // word (which some controls never give).
  bool busy() const {
    VARIANT_BOOL busy = VARIANT_FALSE;
    // The control is asked only when no download is known to be running. After close() the answer
    // is false, as web_ is null.
    return web_ && (downloading_ || (SUCCEEDED(web_->get_Busy(&busy)) && busy != VARIANT_FALSE));
  }

  // Breaks the circle of references between this object and the control. Each pointer is nulled
  // once released, so it works after a half-finished embed() and may be repeated. The receiver is
  // cleared first, so events fired by the steps below reach nobody. The caller must still hold its
  // own reference, or the object could be deleted midway.
  void close() {
    events_ = nullptr;
    if (point_) {
      point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    if (web_) {
      web_->Stop();
      web_->Release();
      web_ = nullptr;
    }
    if (object_) {
      // The control is closed while its site is still set, since closing can call back into the
      // site; only then is it told to let the site go.
      object_->Close(OLECLOSE_NOSAVE);
      object_->SetClientSite(nullptr);
      object_->Release();
      object_ = nullptr;
    }
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown has to give the same pointer on every query, as sameObject expects of other
    // objects. Several bases contain an IUnknown, so one of them, IOleClientSite, is fixed as the
    // identity.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
      *out = static_cast<IOleClientSite *>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite)
      *out = static_cast<IOleInPlaceSite *>(this);
    else if (riid == IID_IOleInPlaceUIWindow || riid == IID_IOleInPlaceFrame)
      *out = static_cast<IOleInPlaceFrame *>(this);
    else if (riid == IID_IDocHostUIHandler)
      *out = static_cast<IDocHostUIHandler *>(this);
    else if (riid == DIID_DWebBrowserEvents2 || riid == IID_IDispatch)
      *out = static_cast<DWebBrowserEvents2 *>(this);
    else
      return E_NOINTERFACE;
    // The pointer handed out carries its own reference, which the receiver must release.
    AddRef();
    return S_OK;
  }
  // A plain counter, without interlocking: calls have to come on the one thread that hosts the
  // control.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because the member no longer exists after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  // Out pointers are set to null even when the call is declined, as COM expects, so that the
  // control never reads an unset value. The other declined calls with an out pointer do the same.
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker **moniker) override {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer **container) override {
    if (container) *container = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, for the in-place site and the frame alike
  HRESULT STDMETHODCALLTYPE GetWindow(HWND *window) override {
    if (!window) return E_POINTER;
    *window = window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **document, LPRECT position,
                                             LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    if (!frame || !document || !position || !clip || !info) return E_POINTER;
    *frame = static_cast<IOleInPlaceFrame *>(this);
    // The frame pointer is returned with a reference for the control to release. A null document
    // window tells it that the frame and the document window are the same.
    AddRef();
    *document = nullptr;
    ::GetClientRect(window_, position);
    *clip = *position;
    info->fMDIApp = FALSE;
    info->hwndFrame = window_;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  // The request is acknowledged but nothing is moved: the control keeps the size given in embed().
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow, IOleInPlaceFrame
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject *, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  // The frame's and the document host's: both mean the same here.
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return E_NOTIMPL; }

  // IDocHostUIHandler: no context menu, no 3-D border, and the control tells
  // of redirects too, so that they are checked like links.
  HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO *info) override {
    // A smaller structure would not have room for the fields written below.
    if (!info || info->cbSize < sizeof(DOCHOSTUIINFO)) return E_INVALIDARG;
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_NO3DOUTERBORDER | DOCHOSTUIFLAG_DISABLE_HELP_MENU |
                    DOCHOSTUIFLAG_ENABLE_REDIRECT_NOTIFICATION;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject *, IOleCommandTarget *, IOleInPlaceFrame *,
                                   IOleInPlaceUIWindow *) override {
    // S_OK says the host provides its own interface, so the control adds no menus or toolbars.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
  // S_FALSE means the key was not handled here, and the control treats it in its usual way.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID *, DWORD) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR *key, DWORD) override {
    if (key) *key = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget *, IDropTarget **target) override {
    if (target) *target = nullptr;
    return E_NOTIMPL;
  }
  // Scripts of the page reach nothing of ours.
  HRESULT STDMETHODCALLTYPE GetExternal(IDispatch **external) override {
    if (external) *external = nullptr;
    return E_NOTIMPL;
  }
  // Addresses are left as they are; the decision on them is made in the BeforeNavigate2 event.
  HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR *out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject *, IDataObject **out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }

  // IDispatch: the control's events.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  // The control calls the events by their fixed numbers, so no names have to be looked up.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  // The result is S_OK for every event, unknown ones included. A refusal travels back through the
  // event's cancel argument, not through the return value.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                                   UINT *) override {
    if (!params) return S_OK;
    // The arguments come last to first.
    const VARIANT *a = params->rgvarg;
    const UINT n = params->cArgs;
    switch (id) {
    case DISPID_BEFORENAVIGATE2: // (browser, url, flags, target frame, post data, headers, cancel)
      // With seven arguments in reverse, the browser, first in the list, is a[6], the address,
      // second, is a[5], and cancel, last, is a[0]. The count is checked before indexing, so a
      // call of another shape is ignored.
      if (n == 7) decide(bstrText(a[5]), isFrame(a[6]) ? NoticeRequest::Frame : NoticeRequest::Page, a[0]);
      break;
    case DISPID_NEWWINDOW3: // (browser, cancel, flags, opener's url, url)
      // Here the address comes last and is a[0], while cancel is second of five, a[3].
      if (n == 5) decide(bstrText(a[0]), NoticeRequest::NewWindow, a[3]);
      break;
    case DISPID_NEWWINDOW2: // (browser, cancel): without the address, which NewWindow3 brings and decides on
      break;
    case DISPID_FILEDOWNLOAD: // (active document, cancel): the area never downloads a file
      // Cancels unless the first argument is plainly true. True stands for a document the control
      // opens in place, and cancelling that would stop the page itself. A flag of another type
      // counts as a download.
      if (n == 2 && !(deref(a[1])->vt == VT_BOOL && deref(a[1])->boolVal)) cancel(a[0]);
      break;
    case DISPID_NAVIGATEERROR: // (browser, url, frame, status, cancel)
      // A failure inside a frame is passed over. For the page itself, the address is a[3] and the
      // status a[1].
      if (n == 5 && isTopLevel(a[4])) {
        cancel(a[0]); // never the control's own error page
        if (events_) events_->pageFailed(bstrText(a[3]), longValue(a[1]));
      }
      break;
    case DISPID_DOWNLOADBEGIN:
      downloading_ = true;
      break;
    case DISPID_DOWNLOADCOMPLETE:
      downloading_ = false;
      break;
    case DISPID_DOCUMENTCOMPLETE: // (browser, url)
      // This event also comes for each frame, hence the top-level test. A later top-level document
      // reports again, so the receiver can hear pageLoaded more than once.
      if (n == 2 && isTopLevel(a[1]) && hasDocument() && events_) events_->pageLoaded();
      break;
    default:
      break;
    }
    return S_OK;
  }

private:
  // Private, so that the object can end only through Release().
  ~NoticeBrowser() = default;

  // False when the argument holds no object, and also before web_ is obtained or after it is
  // released.
  bool isTopLevel(const VARIANT &browser) const { return web_ && sameObject(dispatchOf(browser), web_); }
  // Only a browser known to be another than the area's is a frame: a
  // navigation of unknown origin is held to the page's stricter rule.
  bool isFrame(const VARIANT &browser) const {
    IDispatch *of = dispatchOf(browser);
    return of && web_ && !sameObject(of, web_);
  }

  bool hasDocument() const {
    IDispatch *document = nullptr;
    if (!web_ || FAILED(web_->get_Document(&document)) || !document) return false;
    // get_Document returns a counted reference; only the document's existence matters, so it is
    // given back at once.
    document->Release();
    return true;
  }

  // Every decision other than Show cancels. The answer is written before the receiver is told, and
  // it is still given after close(), when there is no receiver left.
  void decide(const std::string &target, NoticeRequest request, const VARIANT &cancelArgument) {
    const NoticeNavigation decision = noticeNavigation(noticeUri_, target, request);
    if (decision != NoticeNavigation::Show) cancel(cancelArgument);
    if (events_) events_->navigationAsked(target, request, decision);
  }

  // Starts at 1 for the creator; embedBrowser gives that reference up on failure, unembedBrowser
  // otherwise.
  ULONG references_ = 1;
  HWND window_;
  std::string noticeUri_;
  NoticeBrowserEvents *events_;
  IOleObject *object_ = nullptr;
  IWebBrowser2 *web_ = nullptr;
  IConnectionPoint *point_ = nullptr;
  // Has a meaning only while point_ is not null.
  DWORD cookie_ = 0;
  bool downloading_ = false;
};

// On success the caller owns one reference and must end it with unembedBrowser. The error, if
// asked for, receives the result of embed(), 0 included.
NoticeBrowser *embedBrowser(HWND window, const std::string &noticeUri, NoticeBrowserEvents *events, int *error) {
  auto *browser = new NoticeBrowser(window, noticeUri, events);
  const int result = browser->embed();
  if (error) *error = result;
  if (result == 0) return browser;
  // close() comes before Release(): the control may hold references to its site, and without
  // closing, the two would keep each other alive.
  browser->close();
  browser->Release();
  return nullptr;
}

bool showPage(NoticeBrowser *browser) { return browser && browser->navigate(); }

bool browserBusy(NoticeBrowser *browser) { return browser && browser->busy(); }

// The pointer must not be used afterwards, even though the object itself may live on while the
// control still holds it. Null is accepted.
void unembedBrowser(NoticeBrowser *browser) {
  if (!browser) return;
  browser->close();
  browser->Release();
}

// The status is either an HTTP status or an HRESULT. Failure HRESULTs are negative as a long, so
// the two cannot be confused: 404 gives "The server answered with status 404." An unlisted code
// gives empty text.
std::string noticeLoadFailureReason(long status) {
  if (status >= 100 && status <= 599) return "The server answered with status " + std::to_string(status) + ".";
  switch (static_cast<HRESULT>(status)) {
  case INET_E_RESOURCE_NOT_FOUND:
    return "The server was not found.";
  case INET_E_CANNOT_CONNECT:
  case INET_E_DOWNLOAD_FAILURE:
    return "No connection to the server.";
  case INET_E_CONNECTION_TIMEOUT:
    return "The connection timed out.";
  default:
    return {};
  }
}

// For both of these codes noticeLoadFailureReason returns empty text, so they have to be
// recognised by this test.
bool noticeStatusIsNoViewer(long status) {
  // No object to show the page in: none made, or none registered at all.
  return static_cast<HRESULT>(status) == INET_E_CANNOT_INSTANTIATE_OBJECT ||
         static_cast<HRESULT>(status) == REGDB_E_CLASSNOTREG;
}
